#!/usr/bin/env python3
"""Writes the top layer of a two-layer scalable H.264 stream as a plain one.

Usage: svc_to_avc.py IN.264 OUT.264
The layer must not predict from the layer below (no_inter_layer_pred_flag 1)
and use CAVLC without weighted prediction. Its subset SPS becomes an SPS of
profile 66, its type-20 slices become types 1 and 5 without the scalable
slice header fields, and the base layer's slices, prefix units and SPS are
dropped. Every PPS is kept: they name the set by the same number.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from frame_check_sei import Bits, escape, split_annexb, unescape  # noqa: E402


class Reader(Bits):
    def se(self):
        k = self.ue()
        return (k + 1) // 2 if k & 1 else -(k // 2)

    def rest(self):
        """The bits after pos up to the rbsp_stop_one_bit, exclusive."""
        last = self.data[-1]
        end = len(self.data) * 8 - ((last & -last).bit_length() if last else 0)
        bits = []
        while self.pos < end:
            bits.append(self.u(1))
        return bits


class Writer:
    def __init__(self):
        self.bits = []

    def u(self, n, v):
        self.bits.extend((v >> (n - 1 - i)) & 1 for i in range(n))

    def ue(self, v):
        v += 1
        n = v.bit_length()
        self.u(n - 1, 0)
        self.u(n, v)

    def se(self, v):
        self.ue(2 * v - 1 if v > 0 else -2 * v)

    def finish(self):
        bits = self.bits + [1]
        while len(bits) % 8:
            bits.append(0)
        return bytes(int("".join(map(str, bits[i:i + 8])), 2) for i in range(0, len(bits), 8))


class Copier:
    """Reads fields from r and writes them unchanged to w."""

    def __init__(self, r, w):
        self.r, self.w = r, w

    def u(self, n):
        v = self.r.u(n)
        self.w.u(n, v)
        return v

    def ue(self):
        v = self.r.ue()
        self.w.ue(v)
        return v

    def se(self):
        v = self.r.se()
        self.w.se(v)
        return v


def copy_hrd(c):
    count = c.ue() + 1
    c.u(4)
    c.u(4)
    for _ in range(count):
        c.ue()
        c.ue()
        c.u(1)
    c.u(20)


def copy_vui(c):
    if c.u(1) and c.u(8) == 255:  # aspect_ratio_info_present_flag, aspect_ratio_idc
        c.u(32)
    if c.u(1):  # overscan_info_present_flag
        c.u(1)
    if c.u(1):  # video_signal_type_present_flag
        c.u(4)
        if c.u(1):
            c.u(24)
    if c.u(1):  # chroma_loc_info_present_flag
        c.ue()
        c.ue()
    if c.u(1):  # timing_info_present_flag
        c.u(65)
    nal_hrd = c.u(1)
    if nal_hrd:
        copy_hrd(c)
    vcl_hrd = c.u(1)
    if vcl_hrd:
        copy_hrd(c)
    if nal_hrd or vcl_hrd:
        c.u(1)
    c.u(1)  # pic_struct_present_flag
    if c.u(1):  # bitstream_restriction_flag
        c.u(1)
        for _ in range(6):
            c.ue()


def rewrite_subset_sps(rbsp, sets):
    """The SPS of profile 66 that the subset SPS describes."""
    r, w = Reader(rbsp), Writer()
    r.u(8)
    w.u(8, 66)
    c = Copier(r, w)
    c.u(16)  # constraint flags, reserved bits, level_idc
    sps_id = c.ue()
    info = {}
    chroma = r.ue()
    if chroma == 3:
        r.u(1)
    if chroma != 1 or r.ue() or r.ue():
        raise ValueError("only 8-bit 4:2:0 is rewritten")
    r.u(1)  # qpprime_y_zero_transform_bypass_flag
    if r.u(1):
        raise ValueError("scaling matrices are not rewritten")
    info["log2_max_frame_num"] = c.ue() + 4
    info["poc_type"] = c.ue()
    if info["poc_type"] == 0:
        info["log2_max_poc_lsb"] = c.ue() + 4
    elif info["poc_type"] == 1:
        info["delta_pic_order_always_zero"] = c.u(1)
        c.se()
        c.se()
        for _ in range(c.ue()):
            c.se()
    c.ue()  # max_num_ref_frames
    c.u(1)
    c.ue()
    c.ue()
    info["frame_mbs_only"] = c.u(1)
    if not info["frame_mbs_only"]:
        c.u(1)
    c.u(1)  # direct_8x8_inference_flag
    if c.u(1):  # frame_cropping_flag
        for _ in range(4):
            c.ue()
    if c.u(1):
        copy_vui(c)
    # seq_parameter_set_svc_extension: only what the slices need.
    r.u(1)  # inter_layer_deblocking_filter_control_present_flag
    if r.u(2) == 1:  # extended_spatial_scalability_idc
        raise ValueError("sequence-level offsets are not rewritten")
    r.u(1)  # chroma_phase_x_plus1_flag
    r.u(2)  # chroma_phase_y_plus1
    info["adaptive_tcoeff"] = r.u(1) and r.u(1)
    info["slice_header_restriction"] = r.u(1)
    sets[sps_id] = info
    return w.finish()


def read_pps(rbsp, sets, pps_sets):
    r = Reader(rbsp)
    pps_id, sps_id = r.ue(), r.ue()
    info = {"sps": sps_id}
    if r.u(1):
        raise ValueError("CABAC is not rewritten")
    info["bottom_field_poc"] = r.u(1)
    if r.ue():
        raise ValueError("slice groups are not rewritten")
    r.ue()
    r.ue()
    info["weighted"] = r.u(1)
    r.u(2)
    r.se()
    r.se()
    r.se()
    info["deblocking_control"] = r.u(1)
    r.u(1)
    info["redundant_pic_cnt"] = r.u(1)
    pps_sets[pps_id] = info


def copy_marking(c, idr):
    if idr:
        c.u(2)
        return
    if c.u(1):
        while True:
            op = c.ue()
            if op == 0:
                return
            if op in (1, 3):
                c.ue()
            if op == 2:
                c.ue()
            if op in (3, 6):
                c.ue()
            if op == 4:
                c.ue()


def rewrite_slice(header, rbsp, sets, pps_sets):
    """A type-20 slice as the NAL unit of an ordinary slice."""
    idr = header[1] >> 6 & 1
    no_inter_layer_pred = header[2] >> 7 & 1
    quality_id = header[2] & 15
    use_ref_base = header[3] >> 7 & 1
    if not no_inter_layer_pred or quality_id:
        raise ValueError("only layers without inter-layer prediction are rewritten")
    nal_ref_idc = header[0] >> 5 & 3
    r, w = Reader(rbsp), Writer()
    c = Copier(r, w)
    c.ue()  # first_mb_in_slice
    slice_type = c.ue() % 5
    pps = pps_sets[c.ue()]
    sps = sets[pps["sps"]]
    c.u(sps["log2_max_frame_num"])
    if not sps["frame_mbs_only"]:
        raise ValueError("fields are not rewritten")
    if idr:
        c.ue()
    if sps["poc_type"] == 0:
        c.u(sps["log2_max_poc_lsb"])
        if pps["bottom_field_poc"]:
            c.se()
    if sps["poc_type"] == 1 and not sps["delta_pic_order_always_zero"]:
        c.se()
        if pps["bottom_field_poc"]:
            c.se()
    if pps["redundant_pic_cnt"]:
        c.ue()
    if slice_type == 0:
        if c.u(1):  # num_ref_idx_active_override_flag
            c.ue()
        if c.u(1):  # ref_pic_list_modification_flag_l0
            while c.ue() != 3:
                c.ue()
        if pps["weighted"]:
            raise ValueError("weighted prediction is not rewritten")
    if nal_ref_idc:
        copy_marking(c, idr)
        if not sps["slice_header_restriction"]:
            store_ref_base = r.u(1)
            if (use_ref_base or store_ref_base) and not idr:
                raise ValueError("base picture marking is not rewritten")
    c.se()  # slice_qp_delta
    if pps["deblocking_control"] and c.ue() != 1:
        c.se()
        c.se()
    if not sps["slice_header_restriction"]:
        if r.u(4) != 0 or r.u(4) != 15:
            raise ValueError("coefficient ranges are not rewritten")
    for bit in r.rest():
        w.u(1, bit)
    return bytes([nal_ref_idc << 5 | (5 if idr else 1)]) + escape(w.finish())


def rewrite(data):
    sets, pps_sets, out = {}, {}, []
    for unit in split_annexb(data):
        kind = unit[0] & 31
        if kind == 15:
            out.append(bytes([unit[0] & 0x60 | 7]) + escape(rewrite_subset_sps(unescape(unit[1:]), sets)))
        elif kind == 8:
            read_pps(unescape(unit[1:]), sets, pps_sets)
            out.append(unit)
        elif kind == 20:
            out.append(rewrite_slice(unit[:4], unescape(unit[4:]), sets, pps_sets))
    return b"".join(b"\x00\x00\x00\x01" + u for u in out)


def main():
    with open(sys.argv[1], "rb") as f:
        data = f.read()
    with open(sys.argv[2], "wb") as f:
        f.write(rewrite(data))


if __name__ == "__main__":
    main()
