"""The router's wire format: length-prefixed frames on a Unix stream socket.

Every frame: body length (4 bytes) then the body: type (1), id (4), device (2,
signed), flags (2), status (2, signed), text length (2), text. All little-endian.
A Reply carries the command's outcome in its flags: bit 15 set means bits 0-14 hold it.

A client speaks to the router on its socket and, over a direct link (a socket pair
whose other end it hands to the router in a LinkRequest), to a device: Send frames
go in, and the device answers each with one Reply (reply wanted) or Ack (none wanted).
"""

import os
import struct
from typing import AbstractSet, Optional

__all__ = ["Frame", "MalformedFrame", "encode", "decode", "default_socket_path"]

HELLO, WELCOME, SEND, REPLY = 1, 2, 3, 4
COMMAND, DEVICE_REPLY, ACK = 5, 6, 7
UNREGISTER, UNREGISTERED, CLOSE = 8, 9, 10
INI_PATH_REQUEST, INI_PATH = 11, 12
LINK_REQUEST, LINK = 13, 14
RESTART, RELOAD = 15, 16
LAST_TYPE = 16

# What a client may meet after the greeting: on the router's socket, on a link.
FROM_ROUTER = frozenset((REPLY,))
FROM_LINK = frozenset((REPLY, ACK))

ROLE_CLIENT = 1
FLAG_REPLY_WANTED = 0x0001
OUTCOME_PRESENT = 0x8000

MAX_TEXT = 4000
FIXED_BODY = 13
MAX_BODY = FIXED_BODY + MAX_TEXT

_HEAD = struct.Struct("<IBIhHhH")


class Frame:
    """One frame: its type, id, device, flags, status and text."""

    __slots__ = ("type", "id", "device", "flags", "status", "text")

    def __init__(self, type: int, id: int = 0, device: int = 0, flags: int = 0, status: int = 0,
                 text: bytes = b"") -> None:
        self.type, self.id, self.device, self.flags, self.status, self.text = type, id, device, flags, status, text

    @property
    def outcome(self) -> Optional[int]:
        """The command's outcome carried by a Reply, or None when it carries none."""
        return self.flags & 0x7FFF if self.flags & OUTCOME_PRESENT else None


def encode(frame: Frame) -> bytes:
    """The bytes of a frame on the socket; ValueError when its text is too long."""
    if len(frame.text) > MAX_TEXT:
        raise ValueError("text longer than %d bytes" % MAX_TEXT)
    return _HEAD.pack(FIXED_BODY + len(frame.text), frame.type, frame.id & 0xFFFFFFFF, frame.device,
                      frame.flags, frame.status, len(frame.text)) + frame.text


class MalformedFrame(Exception):
    """Bytes on the socket that are no frame a peer sends."""


def decode(buffer: bytearray, accepted: Optional[AbstractSet[int]] = None) -> Optional[Frame]:
    """Takes one frame from the front of buffer (a bytearray): the frame, or None when
    more bytes are needed. Raises MalformedFrame for a frame no peer sends, or one whose
    type is not in accepted (a set of types; None: any known type)."""
    if len(buffer) < 4:
        return None
    body = int.from_bytes(buffer[:4], "little")
    if body < FIXED_BODY or body > MAX_BODY:
        raise MalformedFrame("frame body of %d bytes" % body)
    if len(buffer) >= 5:
        if not 1 <= buffer[4] <= LAST_TYPE:
            raise MalformedFrame("unknown frame type %d" % buffer[4])
        if accepted is not None and buffer[4] not in accepted:
            raise MalformedFrame("frame type %d out of place" % buffer[4])
    if len(buffer) < 4 + body:
        return None
    _, type_, id_, device, flags, status, length = _HEAD.unpack_from(buffer)
    if length != body - FIXED_BODY:
        raise MalformedFrame("text length %d in a body of %d bytes" % (length, body))
    text = bytes(buffer[_HEAD.size:4 + body])
    del buffer[:4 + body]
    return Frame(type_, id_, device, flags, status, text)


def default_socket_path() -> str:
    """QVL_ROUTER, else $XDG_RUNTIME_DIR/qvl/router.sock, else /tmp/qvl-UID/router.sock:
    the same resolution as the C library."""
    path = os.environ.get("QVL_ROUTER")
    if path:
        return path
    runtime = os.environ.get("XDG_RUNTIME_DIR")
    if runtime:
        return os.path.join(runtime, "qvl", "router.sock")
    return "/tmp/qvl-%d/router.sock" % os.getuid()
