"""Choices made from a seed, the same on every machine and every Python:
SHA-256 in counter mode, never random or hash()."""
import hashlib

MAX_SEED = 10 ** 18


class Draw:
    """A stream of choices drawn from `seed` (any text)."""

    def __init__(self, seed):
        self.seed = str(seed)
        self.count = 0

    def below(self, n):
        """A whole number from 0 to n - 1 (n at most 2**64; the bias is
        under 2**-64 n, and the same everywhere)."""
        self.count += 1
        digest = hashlib.sha256(f"{self.seed}\0{self.count}".encode()).digest()
        return int.from_bytes(digest[:16], "big") % n

    def choice(self, items):
        return items[self.below(len(items))]

    def chance(self):
        return self.below(2) == 1

    def shuffled(self, items):
        items = list(items)
        for i in range(len(items) - 1, 0, -1):
            j = self.below(i + 1)
            items[i], items[j] = items[j], items[i]
        return items


def seed_of(course_key, learner, exercise):
    """A learner's seed for one exercise of a course: the same three give
    the same seed anywhere; without the course key it cannot be guessed."""
    text = "\0".join(["ipclab-predict", course_key, learner, str(exercise)])
    return int.from_bytes(hashlib.sha256(text.encode("utf-8")).digest()[:8], "big") % MAX_SEED
