"""The pairing page in headless Chromium: it renders, its QR code reads back, and Unpair
asks first and then removes the phone."""
import asyncio
import subprocess

from page_browser import Browser, open_tab
from page_common import phone, start_with_phones, stored_ids

PHONES = [phone("dev-lab", "Lab's <b>"), phone("dev-two", "Second")]


async def row_count(tab):
    # During the reload after an unpair the old document can go at any moment.
    for _ in range(200):
        try:
            await tab.wait_loaded()
            return await tab.evaluate("document.querySelectorAll('.row').length")
        except AssertionError:
            await asyncio.sleep(0.05)
    raise AssertionError("the page never came back")


async def unpair_flow(browser, home, shot):
    tab = await open_tab(browser)
    await tab.wait_loaded()
    assert await tab.evaluate("document.querySelector('h1').textContent") == "Desk \u2615"
    assert await tab.evaluate("[...document.querySelectorAll('.row span')].map(s => s.textContent)") == \
        ["Lab's <b>", "Second"]
    assert await tab.evaluate("document.querySelector('.qr svg').getBoundingClientRect().width") == 260
    await tab.screenshot(shot)

    # Declined: nothing is sent.
    click = tab.send("Runtime.evaluate", expression="document.querySelector('.row button').click()")
    dialog = await tab.event("Page.javascriptDialogOpening")
    assert dialog["type"] == "confirm"
    assert dialog["message"] == "Unpair Lab's <b>? It will have to pair again to control this computer."
    await tab.call("Page.handleJavaScriptDialog", accept=False)
    await tab.reply(click)
    await asyncio.sleep(0.3)
    assert await row_count(tab) == 2
    assert stored_ids(home) == ["dev-lab", "dev-two"]

    # Accepted: the phone goes and the page reloads without its row.
    click = tab.send("Runtime.evaluate", expression="document.querySelector('.row button').click()")
    await tab.event("Page.javascriptDialogOpening")
    await tab.call("Page.handleJavaScriptDialog", accept=True)
    await tab.reply(click)
    for _ in range(100):
        if await row_count(tab) == 1:
            break
        await asyncio.sleep(0.05)
    assert await tab.evaluate("[...document.querySelectorAll('.row span')].map(s => s.textContent)") == ["Second"]
    assert await tab.evaluate("document.querySelector('.sub').textContent") == \
        "One phone paired \u00b7 scan to add another"
    await tab.ws.close()


def test_page_in_chromium(home, server_factory, tmp_path):
    server, page = start_with_phones(home, server_factory, PHONES, name="Desk \u2615")
    browser = Browser(f"http://127.0.0.1:{page}/")
    try:
        asyncio.run(unpair_flow(browser, home, tmp_path / "page.png"))
    finally:
        browser.close()
    assert stored_ids(home) == ["dev-two"]
    # The screenshot shows a QR code that a real decoder reads as the pairing URL.
    decoded = subprocess.run(["zbarimg", "--raw", "-q", str(tmp_path / "page.png")], capture_output=True, text=True)
    assert decoded.returncode == 0, "no QR code in the screenshot"
    url = decoded.stdout.rstrip("\n")
    assert url.startswith(f"tovalink://pair?v=1&host=127.0.0.1&port={page - 1}&name=Desk%20%E2%98%95&pin=")
    assert len(url.rsplit("=", 1)[1]) == 4 and url[-4:].isdigit()
