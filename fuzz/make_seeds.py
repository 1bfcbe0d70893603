#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/ from the cases of the ordinary tests. Run again after
changing a list; the files are committed so that a fresh clone fuzzes from the same start."""
import hashlib
import io
import os
import shutil
import tarfile

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus")


def write(target, cases):
    folder = os.path.join(out, target)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    for case in cases:
        data = case.encode("utf-8", "surrogateescape") if isinstance(case, str) else case
        name = hashlib.sha1(data).hexdigest()[:16]
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


versions = ["0.2.7", "1.20.300-rc.1-x+build.007.sha-1", "18446744073709551615.0.0", "1.0.0-alpha",
            "1.0.0-alpha.1+001", "1.0.0+20130313144700", "0.0.0-0", "1.2.3-0a+001", "v1.2.3", "01.2.3",
            "1.2.3-a..b", "1.0.0-alpha.beta", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0+0", "1.0.0+00"]
write("version", versions + ["1.0.0-alpha\x001.0.0-alpha.1\x001.0.0", "1.0.0+1\x001.0.0+01\x001.0.0+001",
                             "1.0.0-2\x001.0.0-10\x001.0.0-a", "1.0.0+b.2\x001.0.0+b.10\x001.0.0+b.a"])

write("manifest", [
    '{"version":"0.2.8","url":"https://h/a.tgz","signature":"c2ln"}',
    '{"name":"v0.2.8","url":"https://h/a.tgz","signature":"s"}',
    '{"version":"0.2.8","url":7,"platforms":{"linux-x86_64":{"url":"https://h/a","signature":"s"}}}',
    '{"version":"1.0.0","pub_date":"2024-02-29T12:30:00.5+01:00","url":"https://h/","signature":"s"}',
    '{"version":"0.2.8","pub_date":"2023-02-29T10:00:00Z","url":"https://h/","signature":"s"}',
    '{"version":"vv0.2.8-rc.1+b5","url":"https://h/","signature":"s"}',
    '{"version":"1.0.0","platforms":{"linux-x86_64-appimage":{"url":"https://h/b","signature":"b"},'
    '"linux-x86_64":{"url":"https://h/plain","signature":"p"}}}',
    '{"version":"0.2.8","platforms":{"linux-x86_64":{"url":"https://h/a"}}}',
    '{"version":"0.2.8","notes":null,"pub_date":null,"url":"a.tgz","signature":"s"}',
])

write("minisign", [bytes([m, p, 0, 1]) for m in range(12) for p in (0, 5, 40)] + [
    b"\x80untrusted comment: k\nRWQ=\n\0untrusted comment: s\nRUQ=\ntrusted comment: version:0.2.8\nAA==\n\0data",
    b"\x81untrusted comment: k\n\0untrusted comment: s\n\ntrusted comment: t\n\n\0",
    b"\x82timestamp:1\tversion:v0.2.8\0" + b"0.2.8\0",
])


def tar(entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, kind, extra in entries:
            info = tarfile.TarInfo(name)
            info.mtime = 1700000000
            if kind == "dir":
                info.type, info.mode = tarfile.DIRTYPE, 0o755
                t.addfile(info)
            elif kind == "file":
                info.size, info.mode = len(extra), 0o755
                t.addfile(info, io.BytesIO(extra))
            elif kind == "sym":
                info.type, info.linkname = tarfile.SYMTYPE, extra
                t.addfile(info)
            elif kind == "hard":
                info.type, info.linkname = tarfile.LNKTYPE, extra
                t.addfile(info)
            elif kind == "fifo":
                info.type = tarfile.FIFOTYPE
                t.addfile(info)
    # Without the 10 KiB record padding: the reader needs only the two end blocks.
    data = buf.getvalue()
    end = data.rfind(b"\0" * 1024)
    return data.rstrip(b"\0") + b"\0" * (1024 + (-len(data.rstrip(b"\0"))) % 512)


write("archive", [
    tar([("app/", "dir", None), ("app/bin/", "dir", None), ("app/bin/tolven", "file", b"#!/bin/sh\n")]),
    tar([("app/", "dir", None), ("app/lib/", "dir", None), ("app/lib/a.so", "file", b"x"),
         ("app/lib/b.so", "sym", "a.so"), ("app/c", "sym", "lib/a.so")]),
    tar([("app/", "dir", None), ("app/up", "sym", "../../outside")]),
    tar([("app/", "dir", None), ("app/abs", "sym", "/etc/passwd")]),
    tar([("app/", "dir", None), ("app/d", "sym", "."), ("app/d/x", "file", b"through the link")]),
    tar([("app/", "dir", None), ("app/a", "file", b"a"), ("app/h", "hard", "app/a")]),
    tar([("app/", "dir", None), ("app/h", "hard", "../outside/keep.txt")]),
    tar([("app/../x", "file", b"x")]),
    tar([("/abs/x", "file", b"x")]),
    tar([("app/", "dir", None), ("app/p", "fifo", None)]),
    tar([("app/", "dir", None), ("app/" + "n" * 120 + "/long", "file", b"long name")]),
    tar([("app/", "dir", None), ("app/loop", "sym", "loop"), ("app/c", "sym", "loop")]),
    tar([("app/", "dir", None), ("app/s/", "dir", None), ("app/s/up", "sym", ".."), ("app/l", "sym", "s/up/..")]),
    tar([("app/", "dir", None), ("app/s/", "dir", None), ("app/s/up", "sym", ".."), ("app/h", "hard", "app/s/up")]),
])

write("session", [
    '{"token":"t","email":"e@x"}', ' \t\r\n{"token":"t","email":"e@x"}\n', '{"email":"e","token":"t","plan":"pro"}',
    '{"token":"t","email":null}', '{"token":"t","email":"e@x"}{}', '{"email":"a","email":"a"}',
    '{"token":"a\\u00e9\\ud83d\\ude00","email":"\\n\\""}', '{"token":"t","email":"e","user":{"email":"u"}}',
    '{"token":"t","user":{"email":"a","email":"b"}}', '{"error":"No."}', '{"message":"a","message":"b"}',
    '\0abcdefghijklmnop\0a@b.example', '\0tok\r\nen\0e@x',
])

links = ["tolven://auth?code=code0123456789abcdef&state=state0123456789abcd",
         "tolven://AUTH?code=code0123456789abcdef&state=state0123456789abcd", "tolven://auth", "tolven://auth?",
         "tolven://auth?code&state=", "tolven://auth?code=code0123456789a%3D&state=state0123456789abcd",
         "tolven://auth?code=code0123456789a+&state=", "tolven://auth/x?state=s&code=c&code=d",
         "tolven:auth?code=a&state=b", "tolven://other?code=a&state=b"]
write("deeplink", links + ['["' + links[0] + '","' + links[3] + '"]', '["not a url"]', '[7]', '[]'])

write("name", ["  notes.txt ", "%09shot.png%09", "%0D%0Ashot.png%0B%0C", "%20.png", "%C0%AF.png", "%C3.png",
               "%E3%80%80shot.png%E2%80%A8", "%ED%A0%80.png", "%e2%82%ac.png", "%zz%4.png", ".png", "100%.png",
               "a%00.png", "a%7F.png", "dir%2Fsub%5Cshot.PNG", "scene.3mf", "model.glb", "x." + "a" * 200 + ".zip"])

write("args", ["application/json\0{\"url\":\"https://x\",\"line\":\"l\",\"mode\":\"register\"}",
               "application/json\0{\"mode\":null}", "application/json\0{}", "Application/JSON; charset=utf-8\0[1]",
               "application/json\0{\"url\":7,\"line\":[],\"mode\":{}}", "application/json\0{\"url\":",
               "application/octet-stream\0\x01\x02", "\0", "tolvenipc://localhost/open_external%3Fx?y#z\0{}"])

write("assets", ["\x01/index.html?view=1#top", "\x01/about", "\x01/docs/", "\x01/a%20b/%C3%BC.json", "\x01/a%ZZb%4",
                 "\x01/assets/logo.svg", "\x01/index.html//", "\x01/../../etc/passwd", "\x01/%2e%2e/%2E%2E/x",
                 "\x00tolvenapp://localhost/bin.dat", "\x00https://example.com/index.html", "\x00/caf\xc3\xa9"])

write("proxy", ["https://corvane.example/api/platform/x", "https://:p@corvane.example/api/platform/x",
                "https://CORVANE.example/api/platform/x", "https://corvane.example./api/platform/x",
                "https://corvane.example/api/platform/a/%2E%2E/b", "https://corvane.example/api/platform/x#f",
                "https://shop.corvane.example/api/platform/shop/previews/a.glb",
                "https://localhost:47801/api/platform/me", "https://127.0.0.1:47802/api/platform/shop/previews/p.glb",
                "https://localhost:443/api/platform/x", "HTTPS://localhost:047801/api/platform/x?q=..//%5C",
                "multipart/form-data; boundary=x", "text/plain\x85"])
