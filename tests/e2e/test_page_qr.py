"""--qr-svg against the real binary: the image decodes back to its text with zbarimg."""
import subprocess

import pytest

from harness import run

NOTE = "Kestrown server, running from this copy.\n  --install   keep it, and start it with your session\n\n"


def decode_svg(svg, tmp_path):
    (tmp_path / "code.svg").write_text(svg)
    subprocess.run(["rsvg-convert", "-z", "4", "-o", str(tmp_path / "code.png"), str(tmp_path / "code.svg")],
                   check=True)
    out = subprocess.run(["zbarimg", "--raw", "-q", str(tmp_path / "code.png")], capture_output=True, text=True)
    assert out.returncode == 0, "zbarimg found no code"
    return out.stdout.rstrip("\n")


def test_qr_svg_prints_a_code_that_decodes(home, tmp_path):
    text = "tovalink://pair?v=1&host=192.168.1.20&port=1978&name=Lab%27s%20PC&pin=0427"
    r = run(home, "--qr-svg", text)
    assert r.returncode == 0, r.stderr
    assert r.stdout.startswith(NOTE + "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" ")
    svg = r.stdout[len(NOTE):]
    assert svg.endswith("</svg>\n") and svg.count("\n") == 1
    assert decode_svg(svg, tmp_path) == text


@pytest.mark.parametrize("serve", [True, False])
def test_qr_svg_of_a_text_too_long_is_an_error_with_nothing_on_stdout(home, serve):
    r = run(home, *(["--serve"] if serve else []), "--qr-svg", "x" * 3000)
    assert (r.returncode, r.stdout) == (1, "")
    assert r.stderr == ("Error: making the QR code of the --qr-svg text\n\nCaused by:\n"
                        "    the data is too long for a QR code\n")


def test_qr_svg_with_an_empty_text_is_a_usage_error(home):
    # An empty value is a usage error, as for every option that takes one.
    r = run(home, "--serve", "--qr-svg", "")
    assert (r.returncode, r.stdout) == (2, "")


def test_on_an_ipv6_only_network_the_banner_page_and_code_offer_the_ipv6_address(home, server_factory, tmp_path):
    import re

    from page_common import raw_request, split_reply
    # One ordinary link with a unique-local address and no IPv4 one; its peer end takes none.
    link, peer = "kv36a", "kv36b"
    steps = [["ip", "link", "add", link, "type", "veth", "peer", "name", peer],
             ["ip", "addr", "add", "fd00:36::1/64", "dev", link, "nodad"],
             ["ip", "link", "set", peer, "up"], ["ip", "link", "set", link, "up"]]
    try:
        for step in steps:
            if subprocess.run(step, capture_output=True).returncode != 0:
                pytest.skip(f"cannot make a link here: {' '.join(step)}")
        s = server_factory("--name", "Desk")
        s.wait_for_line(r"^  Desk, ws://\[fd00:36::1\]:%d  \[dry-run" % s.port)
        s.wait_for_listener()
        status, _, body = split_reply(raw_request(s.port + 1, f"GET / HTTP/1.1\r\nHost: 127.0.0.1:{s.port + 1}\r\n\r\n".encode()))
        assert status == "HTTP/1.1 200 OK"
        page = body.decode()
        assert f'<div class="addr">[fd00:36::1]:{s.port}</div>' in page
        svg = re.search(r"<svg.*?</svg>", page, re.S).group(0)
        assert decode_svg(svg, tmp_path).startswith(f"tovalink://pair?v=1&host=[fd00:36::1]&port={s.port}&name=Desk&pin=")
    finally:
        subprocess.run(["ip", "link", "del", link], capture_output=True)
