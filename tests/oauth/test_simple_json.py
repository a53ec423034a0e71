"""SimpleJsonParser and SimpleJsonArray as a script uses them to read JSON and sign JWT client assertions."""

import base64
import time

import pytest

from security.keys import openssl
from support.com_host import NOTHING

# Late-bound under Wine, a NULL BSTR result arrives as an empty text; the early-bound tests tell the two apart.
NULL_TEXT = ""

SOURCE = (
    '{"a": {"B": "x,y", "c": [1, {"d": 2}]}, "e": true, "n": 42, "q": "42", "t": "TRUE", "one": 1,'
    ' "s": "a\\nb", "u": "caf\u00e9"}'
)


@pytest.fixture
def parser(com):
    return com.create("SimpleJsonParser")


@pytest.mark.parametrize(
    "key, raw, text, number, truth",
    [
        ("a:b", '"x,y"', "x,y", 0, False),
        ("A:C", '[1, {"d": 2}]', '[1, {"d": 2}]', 0, False),
        ("e", "true", "true", 0, True),
        ("n", "42", "42", 42, False),
        ("q", '"42"', "42", 42, False),
        ("t", '"TRUE"', "TRUE", 0, True),
        ("one", "1", "1", 1, False),
        ("s", '"a\\nb"', "a\\nb", 0, False),
        ("u", '"caf\u00e9"', "caf\u00e9", 0, False),
        ("missing", "", "", 0, False),
        ("a:", "", "", 0, False),
    ],
)
def test_values_are_found_by_their_key_path(parser, key, raw, text, number, truth):
    assert parser.GetJsonValue(SOURCE, key) == raw
    assert parser.GetStringValue(SOURCE, key) == text
    assert parser.GetIntValue(SOURCE, key) == number
    assert parser.GetBoolValue(SOURCE, key) is truth


@pytest.mark.parametrize(
    "source, elements",
    [
        ('[1, "a,b", {"k": [1, 2]}, [3, 4]]', ["1", '"a,b"', '{"k": [1, 2]}', "[3, 4]"]),
        (' \r\n[]\t', []),
        ("[1,,2]", ["1", "", "2"]),
        ('[1,\r\n   "last"   ]', ["1", '"last"']),
        ('["caf\u00e9"]', ['"caf\u00e9"']),
    ],
)
def test_an_array_is_split_into_its_element_texts(parser, source, elements):
    array = parser.ParseArray(source)
    assert array.Count == array.Length == len(elements)
    assert [array.Item(index) for index in range(len(elements))] == elements


def test_an_array_object_keeps_its_strings(com):
    array = com.create("SimpleJsonArray")
    for text in ["zero", None, "one", "two"]:
        array.Add(text)
    assert array.Count == 3
    array.RemoveAt(-1)
    array.RemoveAt(3)
    assert array.Item(3) == array.Item(-1) == NULL_TEXT
    array.RemoveAt(1)
    assert [array.Item(0), array.Item(1)] == ["zero", "two"]
    array.Clear()
    assert array.Length == 0
    assert array.Item(0) == NULL_TEXT


@pytest.mark.parametrize("text", ["", "a", "ab", "abc", "?>>", "\u00e9t\u00e9 ~~~ \U0001f600", '{"alg":"RS256"}'])
def test_base64url_goes_both_ways_without_padding(parser, text):
    encoded = base64.urlsafe_b64encode(text.encode()).rstrip(b"=").decode()
    assert parser.JwtBase64UrlEncode(text) == encoded
    assert parser.JwtBase64UrlDecode(encoded) == (text or NULL_TEXT)


def test_unpadded_base64url_decodes_all_its_bytes(parser):
    assert parser.JwtBase64UrlDecode("YWJjZA") == "abcd"
    assert parser.JwtBase64UrlDecode("YWJjZGU") == "abcde"


@pytest.mark.parametrize(
    "source, trimmer, result", [("xxhixx", "x", "hi"), ("  hi ", "", "  hi "), ('"tok"\r\n', '"\r\n', "tok")]
)
def test_trim_removes_the_given_characters_at_both_ends(parser, source, trimmer, result):
    assert parser.Trim(source, trimmer) == result


def test_the_issued_at_time_is_now_in_unix_seconds(parser):
    before = int(time.time())
    issued = parser.GetCurrentIAT()
    assert before - 1 <= issued <= time.time() + 1


def signing_input(parser, subject):
    header = parser.JwtBase64UrlEncode('{"alg":"RS256","typ":"JWT"}')
    claims = parser.JwtBase64UrlEncode(f'{{"iss":"{subject}","aud":"https://login.example/token","iat":1}}')
    return f"{header}.{claims}"


def verify_rs256(tmp_path, public_key, message, signature):
    (tmp_path / "message").write_text(message)
    (tmp_path / "signature").write_bytes(base64.urlsafe_b64decode(signature + "=" * (-len(signature) % 4)))
    output = openssl("dgst", "-sha256", "-verify", public_key, "-signature", tmp_path / "signature",
                     tmp_path / "message")
    assert b"Verified OK" in output


@pytest.mark.parametrize("key_file", ["rsa2048.pem", "rsa2048.pk8.pem", "rsa2048.b64"])
def test_a_jwt_signed_with_a_key_text_is_verified_by_openssl(parser, keys, tmp_path, key_file):
    message = signing_input(parser, "client-1")
    signature = parser.SignRs256WithPrivateKey((keys / key_file).read_text(), message)
    assert "=" not in signature
    verify_rs256(tmp_path, keys / "rsa2048.pub.pem", message, signature)


def test_signing_without_a_usable_key_gives_nothing(parser, com, keys):
    assert parser.SignRs256WithPrivateKey((keys / "rsa2048.pub.pem").read_text(), "x.y") == NULL_TEXT
    assert parser.SignRs256WithPrivateKey("not a key", "x.y") == NULL_TEXT
    assert parser.SignRs256WithPrivateKey((keys / "rsa2048.pem").read_text(), None) == NULL_TEXT
    assert parser.SignRs256(NOTHING, "x.y") == NULL_TEXT
    assert parser.SignRs256(com.create("Certificate"), "x.y") == NULL_TEXT


@pytest.mark.xdist_group("key-containers")
def test_a_jwt_signed_with_a_certificate_key_is_verified_by_openssl(parser, com, keys, tmp_path):
    certificate = com.create("Certificate")
    assert certificate.LoadPFXFromFile(keys / "leaf.pfx", "secret", 0), certificate.GetLastError()
    message = signing_input(parser, "client-2")
    signature = parser.SignRs256(certificate, message)
    (tmp_path / "leaf.pub.pem").write_bytes(openssl("x509", "-in", keys / "leaf.pem", "-pubkey", "-noout"))
    verify_rs256(tmp_path, tmp_path / "leaf.pub.pem", message, signature)
