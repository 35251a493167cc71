"""A "ui.xml" in skins/default relabels what the console prints; a broken one
changes nothing and never stops the program."""

import os
import unittest

from tarnwick_harness import EXIT_QUESTION, HASHING_LINES, TarnwickTestCase

UNKNOWN = "Unrecognized command. type ? for help"

RELABELLED = """<?xml version="1.0" encoding="UTF-8"?>
<!-- the texts of a test skin; <STRINGS> in a comment is no element -->
<skin name="test">
  <other><STRINGS_UNKNOWN_COMMAND label="wrong element"/></other>
  <strings>
    <!-- one label per key -->
    <strings_unknown_command label="Befehl &quot;unbekannt&quot; &amp;lt; &#72;ilfe: ? &#8364; 100%s %n %d"/>
    <areYouSureExit label = "Wirklich &apos;beenden&apos;"/>
  </strings>
</skin>
"""
UNKNOWN_RELABELLED = 'Befehl "unbekannt" &lt; Hilfe: ? \u20ac 100%s %n %d'
EXIT_RELABELLED = "Wirklich 'beenden'?(y or n): "

MALFORMED = {
    "tag never closed": '<ui><STRINGS><STRINGS_UNKNOWN_COMMAND label="x"',
    "value never closed": '<ui><STRINGS><STRINGS_UNKNOWN_COMMAND label="x/></STRINGS></ui>',
    "single quotes": "<ui><STRINGS><STRINGS_UNKNOWN_COMMAND label='x'/></STRINGS></ui>",
    "attribute without value": "<ui><STRINGS><STRINGS_UNKNOWN_COMMAND label/></STRINGS></ui>",
    "declaration never closed": '<?xml version="1.0"\n<ui><STRINGS><areYouSureExit label="x"/></STRINGS></ui>',
    "comment never closed": '<ui><!-- <STRINGS><STRINGS_UNKNOWN_COMMAND label="x"/></STRINGS></ui>',
    "document type": '<!DOCTYPE ui><ui><STRINGS><STRINGS_UNKNOWN_COMMAND label="x"/></STRINGS></ui>',
    "empty": "",
    "only angle brackets": "<" * 100000,
    "unbalanced and deep": "<a>" * 100000 + "</b>" * 3,
    "binary": bytes(range(256)) * 64,
    "utf-16": '<ui><STRINGS><STRINGS_UNKNOWN_COMMAND label="x"/></STRINGS></ui>'.encode("utf-16"),
}


def write_skin(directory, content):
    skin = os.path.join(directory, "skins", "default")
    os.makedirs(skin, exist_ok=True)
    data = content if isinstance(content, bytes) else content.encode("utf-8")
    with open(os.path.join(skin, "ui.xml"), "wb") as f:
        f.write(data)


def ready(t):
    """Waits for the first prompt and for the start's background lines, which
    could otherwise land between an answer and its prompt."""
    t.expect("> ", timeout=20)
    t.expect(HASHING_LINES[1], timeout=20)


class UiXmlTest(TarnwickTestCase):
    def test_labels_replace_console_texts(self):
        d = self.private_dir()
        write_skin(d, RELABELLED)
        t = self.start(workdir=d)
        ready(t)
        m = t.mark()
        t.line("nosuchcommand")
        t.expect(UNKNOWN_RELABELLED + "\n\n> ", start=m)
        self.assertNotIn(UNKNOWN, t.output)
        self.assertNotIn("wrong element", t.output)
        # The exit question takes its label too; "n" keeps the program running.
        m = t.mark()
        t.line("q")
        t.expect(EXIT_RELABELLED, start=m)
        t.line("n")
        t.expect("> ", start=t.mark())
        m = t.mark()
        t.line("q")
        t.expect(EXIT_RELABELLED, start=m)
        t.line("y")
        self.assertEqual(t.wait_exit(), 0)
        self.assertNotIn(EXIT_QUESTION, t.output)

    def test_label_given_in_a_command_argument_run(self):
        # Texts are loaded before the arguments run, so an argument already sees them.
        d = self.private_dir()
        write_skin(d, RELABELLED)
        t = self.start(args=["nosuchcommand"], workdir=d)
        ready(t)
        self.assertIn(UNKNOWN_RELABELLED, t.output)
        m = t.mark()
        t.line("q")
        t.expect(EXIT_RELABELLED, start=m)
        t.line("y")
        self.assertEqual(t.wait_exit(), 0)

    def test_malformed_files_leave_the_built_in_texts(self):
        for what, content in MALFORMED.items():
            with self.subTest(what=what):
                d = self.private_dir()
                write_skin(d, content)
                t = self.start(workdir=d)
                ready(t)
                m = t.mark()
                t.line("nosuchcommand")
                t.expect(UNKNOWN + "\n\n> ", start=m)
                self.assertEqual(t.quit(), 0)
                t.close()

    def test_references_that_are_no_character_stay_as_written(self):
        d = self.private_dir()
        write_skin(d, '<ui><STRINGS><STRINGS_UNKNOWN_COMMAND label="a &#99999999999999999999; &#0; &#x41; b"/>'
                      '</STRINGS></ui>')
        t = self.start(workdir=d)
        ready(t)
        m = t.mark()
        t.line("nosuchcommand")
        t.expect("a &#99999999999999999999; &#0; &#x41; b\n\n> ", start=m)
        self.assertEqual(t.quit(), 0)

    def test_a_file_of_more_than_four_megabytes_is_not_read(self):
        d = self.private_dir()
        write_skin(d, RELABELLED + "<!-- " + "x" * (4 * 1024 * 1024) + " -->")
        t = self.start(workdir=d)
        ready(t)
        m = t.mark()
        t.line("nosuchcommand")
        t.expect(UNKNOWN + "\n\n> ", start=m)
        self.assertEqual(t.quit(), 0)

    def test_unreadable_skin_paths_are_ignored(self):
        d = self.private_dir()
        # ui.xml is a directory here.
        os.makedirs(os.path.join(d, "skins", "default", "ui.xml"))
        t = self.start(workdir=d)
        ready(t)
        m = t.mark()
        t.line("nosuchcommand")
        t.expect(UNKNOWN + "\n\n> ", start=m)
        self.assertEqual(t.quit(), 0)


if __name__ == "__main__":
    unittest.main()
