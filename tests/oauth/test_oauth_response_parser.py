"""OAuthResponseParser: token responses in, tokens out, and the token file between two runs of a client."""

import json
import re

import pytest

from oauth.tokens import make_jwt
from support.wine import file_protection, only_user_and_system

# 2026-12-29 10:30:15 local time, as an OLE Automation date.
OBTAINED = 46385 + (10 * 3600 + 30 * 60 + 15) / 86400


@pytest.fixture
def parser(com):
    return com.create("OAuthResponseParser")


def response(**fields):
    return json.dumps(fields, indent=2)


@pytest.mark.parametrize(
    "member, lifetime",
    [('"expires_in": 3599', 3599), ('"expires_in": "3600"', 3600), ('"expires_in": 0', 600),
     ('"expires_in": -5', 600), ('"expires_in": "soon"', 600), ('"other": 1', 600)],
)
def test_the_lifetime_is_the_servers_when_positive_and_otherwise_600_seconds(parser, member, lifetime):
    parser.Load(f'{{"access_token": "a", {member}}}')
    assert parser.TokenExpiresInSeconds == lifetime


def test_a_token_response_gives_its_tokens_and_the_users_address(parser):
    access = make_jwt({"aud": "https://outlook.office.com", "upn": "ann@contoso.com"})
    identity = make_jwt({"email": "ann.other@contoso.com", "sub": "1"})
    parser.Load(response(token_type="Bearer", scope="openid offline_access", expires_in=3599, access_token=access,
                         refresh_token="0.AAA-refresh_token", id_token=identity))
    assert parser.AccessToken == access
    assert parser.RefreshToken == "0.AAA-refresh_token"
    assert parser.IdToken == identity
    assert parser.Scope == "openid offline_access"
    assert parser.EmailInIdToken == "ann@contoso.com"

    # A later response replaces all of it, and what it lacks becomes empty.
    parser.Load('{"error": "invalid_grant"}')
    assert [parser.AccessToken, parser.RefreshToken, parser.IdToken, parser.Scope, parser.EmailInIdToken] == [""] * 5
    assert parser.TokenExpiresInSeconds == 600


@pytest.mark.parametrize(
    "access_claims, id_claims, email",
    [
        ({"upn": "u@x.org"}, {}, "u@x.org"),
        ({"unique_name": "n@x.org", "upn": "u@x.org"}, {}, "n@x.org"),
        ({"unique_name": "live.com#plain"}, {"email": "e@x.org"}, "e@x.org"),
        ({"scp": "SMTP.Send"}, {"email": "e@x.org"}, "e@x.org"),
        ({}, {}, ""),
    ],
)
def test_the_users_address_is_the_access_tokens_name_when_it_is_one(parser, access_claims, id_claims, email):
    parser.Load(response(access_token=make_jwt(access_claims), id_token=make_jwt(id_claims)))
    assert parser.EmailInIdToken == email


def test_a_user_name_without_at_sign_gives_way_to_the_id_tokens_address(parser):
    parser.Load(response(access_token="opaque", id_token=make_jwt({"email": "e@x.org"})))
    parser.EmailInIdToken = "someone"
    assert parser.EmailInIdToken == "e@x.org"
    parser.EmailInIdToken = "someone@x.org"
    assert parser.EmailInIdToken == "someone@x.org"


def test_the_token_file_brings_the_tokens_back_in_a_new_object(com, parser, tmp_path):
    parser.Load(response(access_token="access-1", refresh_token="refresh-1", id_token=make_jwt({"email": "e@x.org"}),
                         expires_in=3599, scope="https://outlook.office.com/SMTP.Send offline_access"))
    parser.AccessTokenTimestamp = OBTAINED
    assert parser.SaveToFile(tmp_path / "tokens.txt") is True
    assert (tmp_path / "tokens.txt").read_bytes() == (
        b"e@x.org\r\nrefresh-1\r\naccess-1\r\n3599\r\nhttps://outlook.office.com/SMTP.Send offline_access\r\n"
    )
    assert [path.name for path in tmp_path.iterdir()] == ["tokens.txt"]

    later = com.create("OAuthResponseParser")
    assert later.LoadFromFile(tmp_path / "tokens.txt") is True
    assert [later.EmailInIdToken, later.RefreshToken, later.AccessToken, later.TokenExpiresInSeconds, later.Scope] == [
        "e@x.org", "refresh-1", "access-1", 3599, "https://outlook.office.com/SMTP.Send offline_access"]
    assert abs(later.AccessTokenTimestamp - OBTAINED) * 86400 < 1
    assert later.IdToken == ""


@pytest.mark.parametrize(
    "content, loaded, scope",
    [
        (b"a@x.org\r\nrefresh\r\naccess\r\n", False, "old scope"),
        (b"a@x.org\r\nrefresh\r\naccess\r\n-7\r\n", True, "old scope"),
        (b"a@x.org\nrefresh\naccess\n-7\nthe scope without a line break", True, "old scope"),
        (b" a@x.org \r\n\trefresh\r\naccess\r\n-7\r\nnew scope\r\nmore\r\n", True, "new scope"),
    ],
)
def test_a_token_file_needs_four_complete_lines(parser, tmp_path, content, loaded, scope):
    parser.Load(response(access_token="old", refresh_token="old", scope="old scope", expires_in=10))
    (tmp_path / "tokens.txt").write_bytes(content)
    assert parser.LoadFromFile(tmp_path / "tokens.txt") is loaded
    assert parser.Scope == scope
    expected = ["a@x.org", "refresh", "access", -7] if loaded else ["", "old", "old", 10]
    assert [parser.EmailInIdToken, parser.RefreshToken, parser.AccessToken, parser.TokenExpiresInSeconds] == expected


@pytest.mark.parametrize("field", ["AccessToken", "RefreshToken", "Scope", "EmailInIdToken"])
def test_a_value_with_a_line_break_fails_the_save_and_leaves_the_earlier_file(parser, tmp_path, field):
    (tmp_path / "tokens.txt").write_bytes(b"earlier\r\n")
    parser.Load(response(access_token="a", refresh_token="r", scope="s"))
    setattr(parser, field, "first@x.org\r\nsecond")
    assert parser.SaveToFile(tmp_path / "tokens.txt") is False
    assert (tmp_path / "tokens.txt").read_bytes() == b"earlier\r\n"
    assert [path.name for path in tmp_path.iterdir()] == ["tokens.txt"]


def test_a_file_that_cannot_be_written_or_read_fails(parser, tmp_path):
    assert parser.SaveToFile(tmp_path / "missing" / "tokens.txt") is False
    assert parser.SaveToFile("") is False
    assert parser.LoadFromFile(tmp_path / "missing.txt") is False
    assert list(tmp_path.iterdir()) == []


def test_a_new_token_file_is_for_the_user_alone_and_a_saved_one_keeps_its_protection(parser, tmp_path):
    path = tmp_path / "tokens.txt"
    parser.Load(response(access_token="access-1", refresh_token="refresh-1"))
    assert parser.SaveToFile(path) is True
    # Wine shows a file's protection through its mode: the user and SYSTEM, and nobody else.
    assert only_user_and_system(file_protection(path)), file_protection(path)

    # A file that another program made readable to all, and that the user then restricted, stays restricted.
    path.write_bytes(b"")
    path.chmod(0o644)
    assert not only_user_and_system(file_protection(path))
    path.chmod(0o600)
    restricted = file_protection(path)
    assert only_user_and_system(restricted)
    assert parser.SaveToFile(path) is True
    assert file_protection(path) == restricted
    assert b"refresh-1" in path.read_bytes()
