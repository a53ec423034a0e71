"""BrowserUi against stand-ins registered in the test prefix: a recording program as the browser and the handler of
http URLs, and real windows under Xvfb for closing by title."""

import os
import subprocess
from concurrent.futures import ThreadPoolExecutor

import pytest

from oauth.stand_ins import STAND_IN, reg
from support.com_host import ComHost
from support.waiting import PATIENCE
from support.wine import BUILD, windows_path

# They change the prefix's registry, and the windows share one display.
pytestmark = pytest.mark.xdist_group("browser")

IE_KEY = r"HKLM\Software\Microsoft\Internet Explorer"


@pytest.fixture
def browser_host(record, stand_in_browser):
    with ComHost(PELORIN_BROWSER_LOG=windows_path(record.path)) as host:
        yield host


def test_open_url_hands_the_url_to_the_registered_browser(browser_host, record):
    browser = browser_host.create("BrowserUi")
    url = "https://login.example/authorize?client_id=c&redirect_uri=http%3A%2F%2F127.0.0.1%3A5000%2F&state=x"
    assert browser.OpenUrl(url) is True
    record.wait_for(f"started <{url}>")
    assert browser.OpenUrl(None) is False


@pytest.mark.parametrize(
    "url, argument",
    [
        ("https://login.example/a?b=1&c=2", "https://login.example/a?b=1&c=2"),
        # A quote would end the argument, and a backslash before the closing quote would escape it.
        ('https://login.example/a?q="x y"', "https://login.example/a?q=%22x y%22"),
        ("https://login.example/a?path=C:\\dir\\", "https://login.example/a?path=C:\\dir\\"),
        (None, "about blank"),
    ],
)
def test_open_ie_passes_the_url_as_one_argument(browser_host, record, url, argument):
    browser = browser_host.create("BrowserUi")
    assert browser.OpenIE(url, False) is True
    record.wait_for(f"started <-noframemerging> <{argument}>")
    assert browser.IsPrivateIEClosed() is True


def test_a_private_browser_is_kept_until_it_is_closed(browser_host, record):
    browser = browser_host.create("BrowserUi")
    assert browser.IsPrivateIEClosed() is True
    assert browser.OpenIE("https://login.example/", True) is True
    record.wait_for("started <-noframemerging> <-private> <https://login.example/>")
    assert browser.IsPrivateIEClosed() is False
    browser.ClosePrivateIE()
    assert browser.IsPrivateIEClosed() is True


def test_the_automation_object_shows_the_page_in_a_window_of_the_given_size(browser_host, record):
    browser = browser_host.create("BrowserUi")
    assert browser.OpenIEObject(None, 0, 0, 0, 0) is False
    assert browser.OpenIEObject("https://login.example/authorize?x=1", -1, 20, 0, 0) is True
    assert record.wait_for("Loaded") == [
        "created", "Height 800", "Width 640", "Top 20", "MenuBar 0", "ToolBar 0",
        "Navigate https://login.example/authorize?x=1", "Visible -1", "Loaded"]


def test_the_ie_version_is_the_first_of_its_version_values(com):
    status, listing = reg("query", IE_KEY, "/v", "svcVersion")
    assert status == 0, listing
    installed = listing.split("REG_SZ")[1].strip()
    browser = com.create("BrowserUi")
    assert browser.GetIEVersion() == installed
    assert reg("add", IE_KEY, "/v", "svcUpdateVersion", "/d", "11.0.99", "/f")[0] == 0
    try:
        assert browser.GetIEVersion() == "11.0.99"
    finally:
        reg("delete", IE_KEY, "/v", "svcUpdateVersion", "/f")


@pytest.fixture(scope="module")
def display():
    """A display of its own, whose number Xvfb chooses."""
    read, write = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write), "-nolisten", "tcp", "-screen", "0", "1024x768x24"],
                              pass_fds=[write], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write)
    with os.fdopen(read) as reader:
        number = reader.readline().strip()
    assert number, "Xvfb did not start"
    yield f":{number}"
    server.terminate()
    server.wait()


def test_closing_by_title_sends_ctrl_w_to_the_window_whose_title_holds_the_text(display, record):
    # A desktop of the test's own, whose first program brings the display: the prefix's default desktop may have been
    # made without one by an earlier test.
    desktop = f"pelorin-windows-{os.getpid()}"
    environment = os.environ | {"DISPLAY": display, "PELORIN_BROWSER_LOG": windows_path(record.path)}

    def open_window(title):
        command = ["wine", BUILD / "on_desktop.exe", desktop, windows_path(STAND_IN), "--window", title]
        window = subprocess.Popen(command, env=environment)
        record.wait_for(f"window {title}")
        return window

    windows = [open_window("Sign in to your account - Stand-in"), open_window("SIGN IN - Other work")]
    try:
        with ComHost(desktop=desktop, DISPLAY=display) as host:
            browser = host.create("BrowserUi")
            browser.CloseBrowserByTitle("")
            # The text is matched with its case, so only the second window is meant.
            browser.CloseBrowserByTitleEx("SIGN IN", 5000)
            record.wait_for("Ctrl+W SIGN IN - Other work")
            assert windows[1].wait(PATIENCE) == 0
            browser.CloseBrowserByTitleEx("Sign in to your", 0)
            record.wait_for("Ctrl+W Sign in to your account - Stand-in")
            assert windows[0].wait(PATIENCE) == 0

            # Later passes find a window that was not there yet when the first one looked.
            with ThreadPoolExecutor() as pool:
                closing = pool.submit(browser.CloseBrowserByTitleEx, "Late", PATIENCE * 1000)
                windows.append(open_window("Late sign-in"))
                closing.result()
            lines = record.wait_for("Ctrl+W Late sign-in")
            assert windows[2].wait(PATIENCE) == 0
        assert [line for line in lines if line.startswith("Ctrl+W")] == [
            "Ctrl+W SIGN IN - Other work", "Ctrl+W Sign in to your account - Stand-in", "Ctrl+W Late sign-in"]
    finally:
        for window in windows:
            window.kill()
