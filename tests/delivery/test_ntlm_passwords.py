"""NTLM through the registered DLL, with passwords outside ASCII: a peer checks the answer against the password."""

import pytest

from support.ntlm_peer import NtlmPeer


@pytest.mark.parametrize("password", ["Pa55word!", "P\u00e4ssw\u00f6rd\u20ac", "\u30d1\u30b9\u30ef\u30fc\u30c9"])
def test_the_answer_is_made_from_the_password_as_given(com, password):
    with NtlmPeer("ann", "TEST", password) as peer:
        for given in (password, password + "x"):
            mail = com.create("Mail", ServerAddr="127.0.0.1", ServerPort=peer.port, FromAddr="ann@example.com",
                              Subject="NTLM", BodyText="Hi", UserName="TEST\\ann", Password=given, AuthType=1)
            mail.AddRecipient("", "bob@example.net", 0)
            # The peer ends the dialogue after the login, so the send itself fails either way.
            assert mail.SendMail() != 0
    assert peer.results == [True, False]
