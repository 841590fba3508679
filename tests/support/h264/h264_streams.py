#!/usr/bin/env python3
"""Writes small H.264 test streams and their header traces.

Usage: h264_streams.py OUTDIR NAME...
For each NAME of STREAMS, OUTDIR/NAME.264 is an Annex B stream coded by
ffmpeg's libx264 from a test pattern (CIF, a few frames) and
OUTDIR/NAME.trace is `ffmpeg -bsf:v trace_headers` output for it. NAMEs of
DERIVED are coded by GStreamer's openh264enc or are a STREAMS entry passed
through an ffmpeg bitstream filter; a filter that damages the stream gets no
trace. NAMEs of TOOL come from the libopenh264 tool found in $QZ_BIN_DIR.
"""

import os
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

FRAMES = 12
BASELINE = ["-profile:v", "baseline"]

# name: (x264 parameters, extra encoder arguments, pixel format)
STREAMS = {
    "slices4": ("ref=3:slices=4", BASELINE, "yuv420p"),
    "slice_max_size": ("ref=3:slice-max-size=1200", BASELINE, "yuv420p"),
    "partitions_all": ("ref=3:partitions=all", BASELINE, "yuv420p"),
    "me_umh": ("ref=3:me=umh:merange=64", BASELINE, "yuv420p"),
    "no_deblock": ("ref=3:no-deblock=1", BASELINE, "yuv420p"),
    "deblock_m3": ("ref=3:deblock=-3,-3", BASELINE, "yuv420p"),
    "constrained_intra": ("ref=3:constrained-intra=1", BASELINE, "yuv420p"),
    "cabac": ("ref=2:cabac=1:bframes=0:weightp=0", ["-profile:v", "main"], "yuv420p"),
    "bframes": ("ref=1:bframes=2:b-pyramid=none:cabac=0", ["-profile:v", "main"], "yuv420p"),
    "interlaced": ("ref=2:interlaced=1:cabac=0:bframes=0", ["-profile:v", "main"], "yuv420p"),
    "dct8x8": ("ref=3:8x8dct=1:cabac=0:bframes=0", ["-profile:v", "high"], "yuv420p"),
    "weightp": ("ref=3:weightp=2:cabac=0:bframes=0", ["-profile:v", "main"], "yuv420p"),
    "ref5": ("ref=5:bframes=0:cabac=0", ["-profile:v", "main"], "yuv420p"),
    "yuv422": ("ref=3:bframes=0:cabac=0", ["-profile:v", "high422"], "yuv422p"),
    "overscan": ("ref=3:overscan=show", BASELINE, "yuv420p"),
}


# name: (GStreamer encoder, or (base stream, ffmpeg bitstream filter), traced)
DERIVED = {
    "openh264": ("openh264enc deblocking=2 slice-mode=n-slices num-slices=4 "
                 "enable-frame-skip=false rate-control=off", None, True),
    "filter_units": (None, ("slices4", "filter_units=remove_types=6"), True),
    "h264_metadata": (None, ("slices4", "h264_metadata=aud=insert"), True),
    "noise": (None, ("slices4", "noise=amount=500"), False),
}


# name: the tool's mode and its arguments after the output file
TOOL = {
    "ltr": ("ltr", [str(FRAMES)]),
    "temporal": ("temporal", [str(FRAMES), "3"]),
    "spatial": ("spatial", ["6"]),
    "spatial_small": ("spatial", ["4", "128", "96"]),
    "spatial_other": ("spatial", ["2", "160", "96"]),
}


def run(args, **kw):
    return subprocess.run(args, check=True, timeout=60, **kw)


def encode_x264(name, stream):
    params, extra, pix = STREAMS[name]
    run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi",
         "-i", "testsrc=size=352x288:rate=30", "-frames:v", str(FRAMES), "-pix_fmt", pix,
         "-threads", "1", "-c:v", "libx264", *extra, "-x264-params", params, "-y", stream])


def make_derived(outdir, name, stream):
    gst, bsf, traced = DERIVED[name]
    if gst:
        run(["gst-launch-1.0", "-q", "videotestsrc", "num-buffers=%d" % FRAMES, "!",
             "video/x-raw,format=I420,width=352,height=288,framerate=30/1", "!", *gst.split(),
             "!", "h264parse", "!", "video/x-h264,stream-format=byte-stream", "!",
             "filesink", "location=" + stream],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    else:
        base, chain = bsf
        source = os.path.join(outdir, name + ".src.264")
        encode_x264(base, source)
        run(["ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-i", source,
             "-c", "copy", "-bsf:v", chain, "-f", "h264", "-y", stream])
    return traced


def make(outdir, name):
    stream = os.path.join(outdir, name + ".264")
    if name in DERIVED:
        if not make_derived(outdir, name, stream):
            return
    elif name in TOOL:
        mode, args = TOOL[name]
        run([os.path.join(os.environ["QZ_BIN_DIR"], "openh264_tool"), mode, stream, *args])
    else:
        encode_x264(name, stream)
    trace = run(["ffmpeg", "-nostdin", "-hide_banner", "-i", stream, "-c", "copy",
                 "-bsf:v", "trace_headers", "-f", "null", "-"],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    with open(os.path.join(outdir, name + ".trace"), "wb") as f:
        f.write(trace.stderr)


def main():
    outdir = sys.argv[1]
    with ThreadPoolExecutor(max_workers=4) as pool:
        for done in [pool.submit(make, outdir, name) for name in sys.argv[2:]]:
            done.result()
    print("ok")


if __name__ == "__main__":
    main()
