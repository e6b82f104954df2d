"""Downloads judge a redirect by the URL that requests sends, which it
rebuilds through urllib3's parser (a backslash before "@" leaves the host
where urllib3 reads it, not where urlsplit does), and stream the body to the
parser instead of holding it whole beside its text."""

import gzip
import tracemalloc

import pytest

import brinvale.brinvale as bv
from brinvale.brinvale import load_dataset
from test_untrusted_downloads import META, first, serve_iris, servers  # noqa: F401


@pytest.mark.parametrize("form", [
    "http://127.0.0.1:{other}\\@127.0.0.1:{home}/dataset/public/iris/iris.json",
    "http://127.0.0.1:{other}\\\\@127.0.0.1:{home}/dataset/public/iris/iris.json",
    "//127.0.0.1:{other}\\@127.0.0.1:{home}/dataset/public/iris/iris.json",
])
def test_a_location_parsed_two_ways_never_reaches_the_other_host(first, servers, capsys, form):
    other = servers()
    other.file("/dataset/public/iris/iris.json", META)
    other.file(f"/%5C@127.0.0.1:{first.port}/dataset/public/iris/iris.json", META)
    first.redirect("/dataset/public/iris/iris.json", form.format(other=other.port, home=first.port))
    with pytest.raises(UnboundLocalError, match="json_data"):
        load_dataset("iris")
    assert "Error: refusing the" in capsys.readouterr().out
    assert other.requests == []


def test_the_base_url_is_judged_the_same_way(first, servers, monkeypatch, capsys):
    other = servers()
    monkeypatch.setattr(bv, "DATASET_BASE_URL",
                        f"http://127.0.0.1:{other.port}\\@127.0.0.1:{first.port}/dataset/public/")
    serve_iris(first)
    with pytest.raises(UnboundLocalError):
        load_dataset("iris")
    assert "refusing the URL" in capsys.readouterr().out
    assert other.requests == []


def test_same_origin_redirects_with_odd_but_agreeing_forms_are_followed(first):
    first.redirect("/dataset/public/iris/iris.json", f"HTTP://127.0.0.1:{first.port}/m/iris.json")
    first.file("/m/iris.json", META)
    first.redirect("/dataset/public/iris/iris.csv", "/m/a b.csv")
    first.file("/m/a%20b.csv", "a,b\n1,x\n")
    assert load_dataset("iris").data["b"].tolist() == ["x"]


def test_a_compressed_body_is_parsed_as_it_arrives(first, monkeypatch):
    text = "a,b\n" + "".join(f"{k},{'鸢' * 200_000}\n" for k in range(40))  # 24 MB
    body = gzip.compress(text.encode(), 6)
    first.file("/dataset/public/iris/iris.json", META)
    first.file("/dataset/public/iris/iris.csv", body, [("Content-Encoding", "gzip")])
    tracemalloc.start()
    try:
        data = load_dataset("iris").data
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert data["a"].tolist() == list(range(40)) and len(data["b"][3]) == 200_000
    # the frame's own text is most of it: the body is never held whole
    # beside its decoded text (which alone would be several times its size)
    assert peak < 2.5 * len(text.encode()), peak


def test_metadata_has_its_own_small_limit(first, capsys):
    first.file("/dataset/public/iris/iris.json", '{"description": "' + "x" * (2 << 20) + '"}')
    with pytest.raises(UnboundLocalError, match="json_data"):
        load_dataset("iris")
    assert "DATASET_META_MAX_BYTES" in capsys.readouterr().out
