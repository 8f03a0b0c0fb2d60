"""Password entry with standard input from a pipe (both builds) and from a
terminal (Linux through termios, Windows through Wine's console)."""
import json
import os
import shutil
import signal
import tempfile
import unittest

from . import harness

FILTER = "PasswordEntry.Driven"
LABEL = "Contraseña: "


class Driven:
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="arcadel-pass-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.out = os.path.join(self.tmp, "resultado.json")

    def env(self, count, rest=False):
        env = {"ARCADEL_PASSWORD_OUT": harness.program_path(self.out, self.windows),
               "ARCADEL_PASSWORD_COUNT": str(count)}
        if rest:
            env["ARCADEL_PASSWORD_REST"] = "1"
        return env

    def results(self):
        with open(self.out, encoding="utf-8") as f:
            doc = json.load(f)
        return doc, [(r["password"], r["error"]) for r in doc["results"]]


class PipedMixin(Driven):
    def test_lines_trimmed_one_after_the_other(self):
        cases = [
            # input, passwords to read, results (text, error), what is left
            ("  primera clave \r\n\tsegunda\n\nresto sin salto  ", 5,
             [("primera clave", ""), ("segunda", ""), ("", ""), ("resto sin salto", "EOF"), ("", "EOF")], None),
            ("uno\r\n  dos\ntres\n", 1, [("uno", "")], "  dos\ntres\n"),
            ("a" * 5000 + "\nñandú 😀\n", 2, [("a" * 5000, ""), ("ñandú 😀", "")], ""),
            ("", 1, [("", "EOF")], None),
            # only blanks, tabs and line ends are removed: a no-break space belongs to the password
            ("\u00a0clave\u00a0 \n\u3000x\v\n", 2, [("\u00a0clave\u00a0", ""), ("\u3000x\v", "")], None),
        ]
        for text, count, want, rest in cases:
            with self.subTest(text=text[:30]):
                out = harness.run_test(self.windows, FILTER, self.env(count, rest is not None),
                                       stdin=text.encode("utf-8"))
                doc, got = self.results()
                self.assertFalse(doc["console"])
                self.assertEqual(got, want)
                if rest is not None:
                    self.assertEqual(doc["rest"], rest, "nothing after the line feed is consumed")
                self.assertEqual(out.count(LABEL), count)


class TerminalMixin(Driven):
    def test_typed_text_is_silent_edited_and_untrimmed(self):
        term = harness.Terminal(self.windows, FILTER, self.env(3))
        # Backspace (DEL from a terminal) removes whole characters; a line feed
        # (Ctrl+J) is ignored; Enter is a carriage return.
        term.wait_for_prompt(LABEL, 1)
        term.type("  sé" + "X\x7f" + "crñ\x7f" + "\n" + "eto 😀\x7f😀 \r")
        term.wait_for_prompt(LABEL, 2)
        term.type("\r")
        term.wait_for_prompt(LABEL, 3)
        term.type("\x7f\x7fQz9\r")
        status, raw, mode_after = term.finish()
        shown = harness.visible(raw)
        self.assertEqual(status, 0, shown)
        doc, got = self.results()
        self.assertTrue(doc["console"])
        self.assertEqual(got, [("  sécreto 😀 ", ""), ("", ""), ("Qz9", "")])
        for secret in ("sécr", "eto", "😀", "Qz9"):
            self.assertNotIn(secret, shown, "typed characters are not echoed")
        # Each prompt is followed by the line break written after Enter.
        self.assertEqual(shown.replace(" ", "").count(LABEL.strip() + "\r"), 3, shown)
        if not self.windows:
            self.assertEqual(mode_after, term.mode_before, "the terminal mode is restored")


class PipedNative(PipedMixin, unittest.TestCase):
    windows = False


class PipedWindows(PipedMixin, unittest.TestCase):
    windows = True


class TerminalNative(TerminalMixin, unittest.TestCase):
    windows = False

    def test_input_ending_before_enter(self):
        for typed, want in [("abc ", [("abc ", "")]), ("", [("", "EOF")])]:
            with self.subTest(typed=typed):
                term = harness.Terminal(False, FILTER, self.env(1))
                term.wait_for_prompt(LABEL, 1)
                term.type(typed)
                term.hang_up()
                status, raw, _ = term.finish()
                self.assertEqual(status, 0, harness.visible(raw))
                _, got = self.results()
                self.assertEqual(got, want)


    def test_interrupted_entry_restores_the_terminal(self):
        term = harness.Terminal(False, FILTER, self.env(1))
        term.wait_for_prompt(LABEL, 1)
        term.type("medio")
        term.proc.send_signal(signal.SIGINT)
        status, raw, mode_after = term.finish()
        self.assertEqual(status, -signal.SIGINT, harness.visible(raw))
        self.assertEqual(mode_after, term.mode_before)


class TerminalWindows(TerminalMixin, unittest.TestCase):
    windows = True


if __name__ == "__main__":
    unittest.main()
