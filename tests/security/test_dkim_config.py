"""DkimConfig: the settings, their JSON form and their files."""

import base64
import json
import re

from security.keys import openssl
from support.wine import file_protection, only_user_and_system

DEFAULT_JSON = (
    '{"CanonAlgorithm": 0,"Domain": "","IsActive": true,"IsSignPartOfMessage": false,"PrivateKey": "",'
    '"RsaHashAlgorithm": 1,"Selector": "","SignedHeaders": '
    '"sender:from:to:cc:subject:date:message-id:content-type:mime-version","SignPartMessageLength": 0}'
)


def test_a_new_object_writes_the_defaults_on_one_line(com):
    assert com.create("DkimConfig").ToJson() == DEFAULT_JSON


def test_json_restores_every_field_and_odd_texts(com, keys):
    config = com.create("DkimConfig")
    pem = (keys / "rsa2048.pem").read_text().replace("\n", "\r\n")
    config.Domain = 'ex"ample\\.com'
    config.Selector = "s\u00e9l\tector"
    config.PrivateKey = pem
    config.HeadersToSign = "from,to,subject"
    config.IsSignHeaderOnly = True
    config.RsaHashAlgorithm = 0
    config.CanonAlgorithm = 1
    text = config.ToJson()
    assert "\n" not in text and json.loads(text)["PrivateKey"] == pem
    assert json.loads(text)["SignedHeaders"] == "from:to:subject"

    copy = com.create("DkimConfig")
    assert copy.LoadFromJson(text)
    for name in ("Domain", "Selector", "PrivateKey", "HeadersToSign", "IsSignHeaderOnly", "RsaHashAlgorithm",
                 "CanonAlgorithm"):
        assert getattr(copy, name) == getattr(config, name), name
    assert copy.ToJson() == text


def test_loading_an_incomplete_object_resets_everything(com):
    config = com.create("DkimConfig", Domain="example.com", Selector="s", PrivateKey="k", CanonAlgorithm=1)
    assert config.LoadFromJson("  {}\r\n") is False
    assert (config.Domain, config.Selector, config.PrivateKey, config.HeadersToSign) == ("", "", "", "")
    assert (config.RsaHashAlgorithm, config.CanonAlgorithm, config.IsSignHeaderOnly) == (0, 0, False)
    assert config.LoadFromJson("") is False


def test_numbers_and_flags_are_stored_as_the_interface_says(com):
    config = com.create("DkimConfig")
    config.RsaHashAlgorithm = 5
    config.CanonAlgorithm = -1
    assert (config.RsaHashAlgorithm, config.CanonAlgorithm) == (1, 1)


def test_files_overwrite_only_when_asked_and_a_byte_order_mark_is_read_over(com, tmp_path):
    config = com.create("DkimConfig", Domain="example.com", Selector="mail", PrivateKey="key")
    path = tmp_path / "dkim.json"
    assert config.SaveToFile(path, False)
    assert path.read_text() == config.ToJson()
    config.Domain = "example.org"
    assert config.SaveToFile(path, False) is False
    assert "example.com" in path.read_text()
    assert config.SaveToFile(path, True)
    assert config.SaveToFile(tmp_path / "missing" / "dkim.json", True) is False

    path.write_bytes(b"\xef\xbb\xbf" + path.read_bytes())
    copy = com.create("DkimConfig")
    assert copy.LoadFromFile(path) and copy.Domain == "example.org"
    assert copy.LoadFromFile(tmp_path / "none.json") is False


def test_public_key_of_the_private_key(com, keys):
    config = com.create("DkimConfig")
    assert config.PublicKey == ""
    config.PrivateKey = (keys / "rsa2048.pk8.pem").read_text()
    expected = base64.b64encode(openssl("rsa", "-in", keys / "rsa2048.pem", "-pubout", "-outform", "DER")).decode()
    assert config.PublicKey == expected
    config.PrivateKey = "-----BEGIN RSA PRIVATE KEY-----\ngarbage\n-----END RSA PRIVATE KEY-----"
    assert config.PublicKey == ""


def test_control_characters_read_back_as_they_were_set(com):
    config = com.create("DkimConfig", Domain="exa\x01mple.com", Selector="s\x1fel\x7f", PrivateKey="k\x02ey\x0bz",
                        HeadersToSign="from,\x10to")
    text = config.ToJson()
    written = json.loads(text)
    assert (written["Domain"], written["Selector"]) == ("exa\x01mple.com", "s\x1fel\x7f")
    copy = com.create("DkimConfig")
    assert copy.LoadFromJson(text)
    for name in ("Domain", "Selector", "PrivateKey", "HeadersToSign"):
        assert getattr(copy, name) == getattr(config, name), name
    assert copy.ToJson() == text
    # An escape of anything else stays as written, and an escaped backslash stays one.
    assert copy.LoadFromJson('{"Domain": "caf\\u00e9\\\\u0001", "Selector": "s", "PrivateKey": "k"}')
    assert copy.Domain == "caf\\u00e9\\u0001"


def test_a_settings_file_made_here_is_for_the_user_alone(com, tmp_path):
    config = com.create("DkimConfig", Domain="example.com", Selector="mail", PrivateKey="key")
    path = tmp_path / "dkim.json"
    assert config.SaveToFile(path, False)
    assert only_user_and_system(file_protection(path)), file_protection(path)
    # One that was there keeps its own protection when it is written again.
    path.chmod(0o644)
    shared = file_protection(path)
    assert config.SaveToFile(path, True)
    assert file_protection(path) == shared
