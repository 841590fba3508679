"""Who the stand-in service's entries are and how they look.

The signed-in user has one identity wherever the service names them (the
line, the owner, their member entry in every conversation, their directory
entry). Every person and conversation the service lists carries an avatar
as the service gives it: the entity type, the initials and a colour that
follows from the identity it stands for (a user's uid, a conversation's
id, a number), so that an entry looks the same in every list and after
every reload. The palette keeps white initials readable: each colour has a
contrast of at least 3:1 against white.
"""

import zlib

BOLD = "\b"

OWNER_UID = bytes(range(1, 16))
OWNER_FIRST, OWNER_LAST = "Ada", "Example"
OWNER_NAME = "%s %s" % (OWNER_FIRST, OWNER_LAST)
# A member name carries the surname between bold markers.
OWNER_MEMBER_NAME = "%s %s%s%s" % (OWNER_FIRST, BOLD, OWNER_LAST, BOLD)
OWNER_INITIALS = "AE"
OWNER_COLOUR = 0x336699
# A member of an organisation, on its plan.
OWNER_ORG, OWNER_PLAN = "Example Org", "team"

# CONTACT_ENTITY_TYPE values of the wire.
USER, PSTN, ROOM, IM_GROUP = 0, 1, 2, 3

PALETTE = (0x1F77B4, 0xC62828, 0x6A1B9A, 0x00796B, 0xE65100, 0x2E7D32, 0xAD1457, 0x5D4037, 0x283593, 0x00838F)


def colour_of(identity):
    """The palette's colour of an identity (bytes, or text taken as UTF-8)."""
    if isinstance(identity, str):
        identity = identity.encode("utf-8")
    return PALETTE[zlib.crc32(identity) % len(PALETTE)]


def initials_of(name):
    """The first letters of a name's first and last words, upper case; bold
    markers and symbols between words do not count."""
    words = [w for w in name.replace(BOLD, " ").split() if w[0].isalnum()]
    if not words:
        return ""
    letters = words[0][0] + (words[-1][0] if len(words) > 1 else "")
    return letters.upper()


def member_name(first, last):
    return "%s %s%s%s" % (first, BOLD, last, BOLD) if last else first


def plain(name):
    return name.replace(BOLD, "")


def relative_luminance(colour):
    def channel(c):
        c /= 255
        return c / 12.92 if c <= 0.03928 else ((c + 0.055) / 1.055) ** 2.4
    r, g, b = (colour >> 16) & 255, (colour >> 8) & 255, colour & 255
    return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)


def contrast_with_white(colour):
    return 1.05 / (relative_luminance(colour) + 0.05)


def directory_uid(index):
    """The uid the directory gives its person at a list position (15 bytes
    as hex), in the form the fixture's people carry."""
    return (index.to_bytes(4, "little") + bytes.fromhex("112233445566") + bytes([0x77 + (index >> 8), index & 0xFF]) +
            bytes.fromhex("beef7f")).hex()
