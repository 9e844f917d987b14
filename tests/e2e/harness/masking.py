"""The run's sign-in token stays out of everything the harness prints.

The token rides in the callback address's query (`/cb?st=<token>`), also
percent-encoded inside another address, such as the product site's Google
entry (`/go/google?next=http%3A%2F%2F127.0.0.1%3A<port>%2Fcb%3Fst%3D<token>`).
Whoever reads a terminal, a CI log or a pasted failure must not get a token
that opens the running app's sign-in.
"""

import io
import re

# The query key `st` after `?` or `&`, plain or percent-encoded.
_TOKEN = re.compile(r"((?:\?|&|%3[fF]|%26)st(?:=|%3[dD]))[A-Za-z0-9]+")
HIDDEN = "<token>"


def masked(text):
    """`text` with every sign-in token replaced by <token>."""
    return _TOKEN.sub(lambda m: m.group(1) + HIDDEN, str(text))


class MaskedStream(io.TextIOBase):
    """A text stream that masks what it writes, line by line, into `target`
    (a token is never split across two writes)."""

    def __init__(self, target):
        super().__init__()
        self.target = target
        self.pending = ""

    def writable(self):
        return True

    def fileno(self):
        return self.target.fileno()

    def write(self, text):
        self.pending += text
        lines, newline, self.pending = self.pending.rpartition("\n")
        if newline:
            self.target.write(masked(lines + newline))
        return len(text)

    def flush(self):
        if self.pending:
            self.target.write(masked(self.pending))
            self.pending = ""
        self.target.flush()
