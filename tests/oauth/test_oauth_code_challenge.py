"""OAuthCodeChallenge: the PKCE pair of RFC 7636, judged by Python's own SHA-256."""

import hashlib
import re

from oauth.tokens import base64url


def test_a_new_object_holds_an_s256_pair_and_reset_makes_another(com):
    challenge = com.create("OAuthCodeChallenge")
    verifiers = set()
    for _ in range(3):
        verifier = challenge.Verifier
        assert re.fullmatch(r"[A-Za-z0-9_-]{43}", verifier)
        assert challenge.ChallengeMethod == "S256"
        assert challenge.Challenge == base64url(hashlib.sha256(verifier.encode()).digest())
        assert challenge.Verifier == verifier
        verifiers.add(verifier)
        challenge.Reset()
    assert len(verifiers) == 3
    assert com.create("OAuthCodeChallenge").Verifier not in verifiers
