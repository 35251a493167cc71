"""Shared media files described with the right figures, the media made here:
an MP3 whose ID3v2 tag holds UTF-16 text (its byte-order mark looks like a
frame header), an MPEG 2.5 file with a Xing frame count, and a sparse file of
3 GB whose size is listed as the unsigned number it is."""

import os
import re
import struct
import unittest

from tarnwick_harness import HASHING_LINES, TarnwickTestCase

BIG_SIZE = 3 * 1024 ** 3          # sparse: takes no room on the disk


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def id3v2_tag(title):
    """An ID3v2.3 tag with one title frame in UTF-16 with a byte-order mark.
    FF FE followed by 'T' reads as an MPEG 1 Layer I frame header at 160 kbit/s;
    U+FBFF U+00A0 reads as one of Layer III at 160 kbit/s."""
    text = b"\x01" + b"\xff\xfe" + (title + "\ufbff\u00a0").encode("utf-16-le") + b"\x00\x00"
    frame = b"TIT2" + struct.pack(">I", len(text)) + b"\x00\x00" + text
    padding = bytes(64)
    body = frame + padding
    return b"ID3\x03\x00\x00" + syncsafe(len(body)) + body


def id3v1_tag(title, artist):
    block = b"TAG" + title.encode().ljust(30, b"\0") + artist.encode().ljust(30, b"\0")
    block += bytes(30) + b"2024" + bytes(30) + b"\xff"
    assert len(block) == 128
    return block


def mpeg1_layer3_192k():
    """12,500 frames of MPEG 1 Layer III at 192 kbit/s and 48,000 Hz: 576 bytes
    each, 7,200,000 bytes of audio, five minutes."""
    frame = b"\xff\xfb\xb4\x00" + bytes(572)
    return frame * 12500


def mpeg25_layer3_xing():
    """MPEG 2.5 Layer III, mono, 24 kbit/s at 12,000 Hz (frames of 144 bytes),
    5000 frames counted in a Xing header in the first frame: 24 kbit/s on
    average, 720,000 bytes, four minutes."""
    header = b"\xff\xe3\x34\xc0"
    first = header + bytes(9) + b"Xing" + struct.pack(">II", 1, 5000)
    first += bytes(144 - len(first))
    return first + (header + bytes(140)) * 4999


class MediaListingTest(TarnwickTestCase):
    def tags_of(self, t, name):
        """The tags "vf N" shows for the shared file of that name."""
        listing = t.command("vf", drop=HASHING_LINES)
        m = re.search(r"^\((\d+)\) %s\t" % re.escape(name), listing, re.M)
        self.assertIsNotNone(m, listing)
        shown = t.command("vf %s" % m.group(1), drop=HASHING_LINES)
        tags = {}
        for line in shown.splitlines():
            if ":\t\t" in line:
                key, value = line.split(":\t\t", 1)
                tags[key] = value
        return tags, listing

    def test_media_figures(self):
        work = self.private_dir()
        share = os.path.join(work, "shared")
        os.makedirs(share)
        song = id3v2_tag("Test Tune") + mpeg1_layer3_192k() + id3v1_tag("Test Tune", "The Band")
        with open(os.path.join(share, "song.mp3"), "wb") as f:
            f.write(song)
        with open(os.path.join(share, "low.mp3"), "wb") as f:
            f.write(mpeg25_layer3_xing())
        with open(os.path.join(share, "big.iso"), "wb") as f:
            f.truncate(BIG_SIZE)

        t = self.start(workdir=work)
        t.expect("> ")
        t.command("a %s" % share)
        # The files are hashed in the directory's order, whatever that is.
        for name in ("big.iso", "low.mp3", "song.mp3"):
            t.wait_for("vf", name, seconds=45)

        tags, listing = self.tags_of(t, "song.mp3")
        self.assertEqual((tags.get("bitrate"), tags.get("length")), ("192", "05:00"), tags)
        self.assertEqual((tags.get("Title"), tags.get("Artist")), ("Test Tune", "The Band"), tags)
        self.assertEqual(tags.get("Size"), str(len(song)))

        tags, _ = self.tags_of(t, "low.mp3")
        self.assertEqual((tags.get("bitrate"), tags.get("length")), ("24", "04:00"), tags)

        tags, _ = self.tags_of(t, "big.iso")
        self.assertEqual(tags.get("Size"), str(BIG_SIZE))
        self.assertIn("big.iso\t%d\t" % BIG_SIZE, listing)
        self.assertNotIn("\t-", listing)
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
