#!/usr/bin/env python3
"""The origin of shareable files checked with curl and openssl: the hash of the hash block a
range starts, the headers on every answer, limit_rate only when asked for.

    integrity_origin_test.py [ClassName ...]
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ORIGIN = os.path.join(os.path.dirname(HERE), "integrity_origin.py")
DEADLINE_S = 30
BLOCK = 65536
SIZE = 3 * BLOCK + 1000


def run(argv, data=None):
    return subprocess.run(argv, input=data, stdout=subprocess.PIPE, check=True).stdout


class Origin:
    def __init__(self, root, *options):
        self.work = tempfile.mkdtemp(prefix="integrity-origin-test-")
        port_file = os.path.join(self.work, "port")
        self.process = subprocess.Popen(
            [sys.executable, ORIGIN, "--root", root, "--port-file", port_file,
             "--work", os.path.join(self.work, "nginx")] + list(options),
            stderr=subprocess.DEVNULL)
        end = time.monotonic() + DEADLINE_S
        while not os.path.exists(port_file):
            if self.process.poll() is not None or time.monotonic() > end:
                raise AssertionError("the origin did not start")
            time.sleep(0.02)
        with open(port_file) as source:
            self.port = int(source.read())

    def configuration(self):
        with open(os.path.join(self.work, "nginx", "nginx.conf")) as source:
            return source.read()

    def stop(self):
        self.process.terminate()
        self.process.wait(DEADLINE_S)
        shutil.rmtree(self.work, ignore_errors=True)

    def head(self, path, *curl_options):
        """The answer's headers as (status line, {lower-case name: value})."""
        text = run(["curl", "-s", "--max-time", "20", "-o", "/dev/null", "-D", "-"] +
                   list(curl_options) + ["http://127.0.0.1:%d%s" % (self.port, path)])
        lines = text.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                name, value = line.split(":", 1)
                headers[name.strip().lower()] = value.strip()
        return lines[0], headers


class OriginTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for program in ("curl", "openssl", "nginx", "base64"):
            if not shutil.which(program) and not os.path.exists("/usr/sbin/" + program):
                raise unittest.SkipTest(program + " is needed")
        cls.root = tempfile.mkdtemp(prefix="integrity-origin-www-")
        cls.content = os.urandom(SIZE)
        with open(os.path.join(cls.root, "f.bin"), "wb") as out:
            out.write(cls.content)
        os.mkdir(os.path.join(cls.root, "sub"))
        with open(os.path.join(cls.root, "sub", "two words.txt"), "wb") as out:
            out.write(b"small\n")
        cls.origin = Origin(cls.root, "--block", str(BLOCK))

    @classmethod
    def tearDownClass(cls):
        cls.origin.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    @staticmethod
    def openssl_sha1_base64(data):
        return run(["base64"], run(["openssl", "dgst", "-sha1", "-binary"], data)).decode().strip()


class HeadersTest(OriginTest):
    def test_a_range_at_a_block_start_carries_that_blocks_hash(self):
        for k in range(4):
            with self.subTest(block=k):
                status, headers = self.origin.head("/f.bin", "-H",
                                                   "Range: bytes=%d-" % (k * BLOCK))
                self.assertIn(" 206 ", status)
                block = self.content[k * BLOCK:(k + 1) * BLOCK]
                self.assertEqual(self.openssl_sha1_base64(block),
                                 headers.get("x-zorvan-integrity-data-hash"))
        # A closed range names its block the same way.
        _, headers = self.origin.head("/f.bin", "-H", "Range: bytes=%d-%d" % (BLOCK, 2 * BLOCK - 1))
        self.assertEqual(self.openssl_sha1_base64(self.content[BLOCK:2 * BLOCK]),
                         headers.get("x-zorvan-integrity-data-hash"))

    def test_a_range_inside_a_block_or_no_range_has_no_hash(self):
        for range_header in ("bytes=1-", "bytes=%d-" % (BLOCK + 5), "bytes=%d-" % (BLOCK * 10)):
            with self.subTest(range=range_header):
                _, headers = self.origin.head("/f.bin", "-H", "Range: " + range_header)
                self.assertNotIn("x-zorvan-integrity-data-hash", headers)
        _, headers = self.origin.head("/f.bin")
        self.assertNotIn("x-zorvan-integrity-data-hash", headers)

    def test_settings_and_version_are_on_every_answer(self):
        whole = run(["openssl", "dgst", "-sha1", "-r"], self.content).decode().split()[0]
        small = run(["openssl", "dgst", "-sha1", "-r"], b"small\n").decode().split()[0]
        answers = [("/f.bin", [], whole), ("/f.bin", ["-I"], whole),
                   ("/f.bin", ["-H", "Range: bytes=7-9"], whole),
                   ("/f.bin", ["-H", "Range: bytes=%d-" % BLOCK], whole),
                   ("/sub/two%20words.txt", [], small)]
        for path, options, sha1 in answers:
            with self.subTest(path=path, options=options):
                _, headers = self.origin.head(path, *options)
                self.assertEqual("peer", headers.get("x-skyloom-settings"))
                self.assertEqual("SHA1 %s %d" % (sha1, BLOCK),
                                 headers.get("x-zorvan-integrity-data-version"))
                self.assertTrue(headers.get("x-zorvan-integrity-data-sig"))
        self.assertNotIn("limit_rate", self.origin.configuration())


class RateTest(OriginTest):
    def test_rate_sets_limit_rate(self):
        limited = Origin(self.root, "--rate", "1m")
        try:
            self.assertIn("limit_rate 1m;", limited.configuration())
            _, headers = limited.head("/f.bin")
            self.assertEqual("peer", headers.get("x-skyloom-settings"))
        finally:
            limited.stop()

    def test_rate_for_a_client_overrides_the_rate(self):
        limited = Origin(self.root, "--rate", "1m", "--rate-for", "127.0.0.1=64k",
                         "--rate-for", "192.0.2.9=0")
        try:
            conf = limited.configuration()
            self.assertIn("limit_rate $zorvan_rate;", conf)
            self.assertIn('"127.0.0.1" 64k;', conf)
            self.assertIn('"192.0.2.9" 0;', conf)
            self.assertIn("default 1m;", conf)
            status, headers = limited.head("/f.bin", "-H", "Range: bytes=0-4095")
            self.assertIn(" 206", status)
            self.assertEqual("peer", headers.get("x-skyloom-settings"))
        finally:
            limited.stop()


if __name__ == "__main__":
    unittest.main()
