"""How the stand-in service confirms what a client asks of its own phone.

The service keeps the phone's status and mutes and tells the client the
state it now holds in an update, as it does for a change made elsewhere:
STATUS (524) with PHONE_STATUS (276) becomes PHONE_STATUS; AUDIO_MUTE (516)
and VIDEO_MUTE (517) toggle the mute and send PHONE_AUDIO_MUTE (0x10D) or
PHONE_VIDEO_MUTE (0x10E); DND_ON (769) with an end time (317) and DND_OFF
(768) send do-not-disturb (PHONE_DND, 257) and its end time
(PHONE_DND_END_TIME, 317), 0 and 0 once it is off. Built from the wire
format alone.
"""

import threading

from scenarios_calls import u32, u64
from scenarios_dial import find

STATUS, AUDIO_MUTE, VIDEO_MUTE, DND_OFF, DND_ON = 524, 516, 517, 768, 769
PHONE_STATUS, PHONE_AUDIO_MUTE, PHONE_VIDEO_MUTE, PHONE_DND, PHONE_DND_END_TIME = 0x114, 0x10D, 0x10E, 257, 317


class PhoneState:
    def __init__(self, session):
        self.session = session
        self.lock = threading.Lock()
        self.muted = {AUDIO_MUTE: 0, VIDEO_MUTE: 0}

    def handle(self, request):
        rid = request["id"] if request["type"] == 0 else None
        if rid == STATUS:
            status = find(request["items"], PHONE_STATUS)
            if status is None:
                return
            items = u32(PHONE_STATUS, status)
        elif rid in self.muted:
            with self.lock:
                self.muted[rid] ^= 1
                value = self.muted[rid]
            items = u32(PHONE_AUDIO_MUTE if rid == AUDIO_MUTE else PHONE_VIDEO_MUTE, value)
        elif rid in (DND_ON, DND_OFF):
            # Without an end it stays on until it is turned off.
            end = (find(request["items"], PHONE_DND_END_TIME) or 0) if rid == DND_ON else 0
            items = u32(PHONE_DND, int(rid == DND_ON)) + u64(PHONE_DND_END_TIME, end)
        else:
            return
        self.session.send_update_with_echo(items)
        self.session.record("sent", what="phone_state", request=rid)
