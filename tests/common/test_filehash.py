"""File hashes computed by the client against an independent Python model,
for sizes around the crumb and part boundaries, with data that is not all
zeros."""

import multiprocessing
import os
import random
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import md4ref  # noqa: E402

PART = 9728000
CRUMB = 486400
SIZES = [0, 1, 486400, 486401, 9728000, 9728001, 19456000]

# One stream of bytes; every test file is a prefix of it, so full parts and
# full crumbs repeat across files and the model hashes each of them once.
DATA = random.Random(4242).randbytes(max(SIZES))


def _md4_of_range(span):
    start, end = span
    return md4ref.md4(DATA[start:end])


def model_spans(size):
    parts = [(p, min(p + PART, size)) for p in range(0, size, PART)]
    crumbs = []
    for start, end in parts:
        crumbs += [(c, min(c + CRUMB, end)) for c in range(start, end, CRUMB)]
    return parts, crumbs


def expected(size, digest):
    parts, crumbs = model_spans(size)
    part_hashes = [digest[s] for s in parts]
    crumb_hashes = [digest[s][:8] for s in crumbs]
    if size == 0:
        file_hash = digest[(0, 0)]
        part_hashes = [file_hash]
    elif len(parts) == 1:
        file_hash = part_hashes[0]
    else:
        file_hash = md4ref.md4(b"".join(part_hashes))
    return file_hash, part_hashes, crumb_hashes


def run_tool(path):
    tools = os.environ.get("TARNWICK_TOOLS", "")
    exe = os.path.join(tools, "hashfile")
    out = subprocess.run([exe, path], capture_output=True, text=True, timeout=240)
    result = {"part": {}, "crumb": {}}
    for line in out.stdout.splitlines():
        words = line.split()
        if words[0] in ("part", "crumb"):
            result[words[0]][int(words[1])] = words[2]
        elif words[0] == "wholefile":
            result["wholefile"] = words[1:]
        else:
            result[words[0]] = " ".join(words[1:])
    return out.returncode, result


class FileHashTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="tw-filehash-")
        spans = {(0, 0)}
        for size in SIZES:
            parts, crumbs = model_spans(size)
            spans.update(parts)
            spans.update(crumbs)
        spans = sorted(spans)
        with multiprocessing.Pool(min(8, os.cpu_count() or 1)) as pool:
            digests = pool.map(_md4_of_range, spans, chunksize=1)
        cls.digest = dict(zip(spans, digests))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_model_matches_rfc_vectors(self):
        for data, hexdigest in md4ref.RFC1320_VECTORS:
            self.assertEqual(md4ref.md4_hex(data), hexdigest)
            # the fallback where the system library has no MD4
            self.assertEqual(md4ref.python_md4(data).hex(), hexdigest)

    def test_sizes_against_model(self):
        for size in SIZES:
            with self.subTest(size=size):
                path = os.path.join(self.dir, "f%d" % size)
                with open(path, "wb") as f:
                    f.write(DATA[:size])
                code, got = run_tool(path)
                os.unlink(path)
                self.assertEqual(code, 0, got)
                file_hash, part_hashes, crumb_hashes = expected(size, self.digest)
                n_parts = -(-size // PART)
                n_crumbs = -(-size // CRUMB)
                self.assertEqual(int(got["size"]), size)
                self.assertEqual(int(got["parts"]), n_parts)
                self.assertEqual(int(got["crumbs"]), n_crumbs)
                # One step per crumb; an empty file takes one step.
                self.assertEqual(int(got["steps"]), max(1, n_crumbs))
                self.assertEqual(got["filehash"], file_hash.hex())
                if n_parts >= 2:
                    self.assertEqual([got["part"][i] for i in range(n_parts)],
                                     [h.hex() for h in part_hashes])
                else:
                    self.assertEqual(got["part"], {})
                if n_crumbs >= 2:
                    self.assertEqual([got["crumb"][i] for i in range(n_crumbs)],
                                     [h.hex() for h in crumb_hashes])
                else:
                    self.assertEqual(got["crumb"], {})
                # The whole-file routine agrees: same file hash, exactly n
                # part hashes for an exact multiple of the part size (a single
                # part's hash is handed back as the file hash itself).
                status, whole_hash, whole_count = got["wholefile"]
                self.assertEqual(status, "ok")
                self.assertEqual(whole_hash, file_hash.hex())
                self.assertEqual(int(whole_count), n_parts if n_parts >= 2 else 0)

    def test_missing_file_reports_error(self):
        code, got = run_tool(os.path.join(self.dir, "absent"))
        self.assertEqual(code, 1)
        self.assertEqual(got.get("error"), "couldn't open")


if __name__ == "__main__":
    unittest.main()
