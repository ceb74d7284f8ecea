#!/usr/bin/env python3
"""A parent of PelloriRecorder in 100 lines of standard-library Python.

    python3 examples/record.py RECORDER OUTPUT.mp4 [seconds]

Starts the recorder, sends a moving colour bar at 30 fps with a 440 Hz tone as presentation
audio, pauses for a second half way, stops, and shows the recorder's progress. Exits 0 with
the movie written, 1 when the recorder reports "failed".
"""
import json
import math
import struct
import subprocess
import sys
import threading
import time

WIDTH, HEIGHT, FPS, RATE = 320, 180, 30, 48_000
FRAME, AUDIO, PAUSE, RESUME, STOP = 1, 2, 3, 4, 5


def packet(kind, timestamp_us, payload=b""):
    # type: 1 byte, timestamp: 8 bytes (µs), length: 4 bytes, all little-endian
    return struct.pack("<BQI", kind, timestamp_us, len(payload)) + payload


def frame(n):
    # RGBA, rows top first: a white bar sweeping across a blue slide.
    bar = (n * 4) % WIDTH
    row = bytearray(b"\x20\x40\xc0\xff" * WIDTH)
    row[bar * 4:(bar + 8) * 4] = b"\xff\xff\xff\xff" * min(8, WIDTH - bar)
    return bytes(row) * HEIGHT


def audio_block(first_frame, frames):
    # rate: u32, channels: u32, then interleaved float32 samples (here mono).
    samples = (0.3 * math.sin(2 * math.pi * 440 * (first_frame + i) / RATE) for i in range(frames))
    return struct.pack("<II", RATE, 1) + struct.pack(f"<{frames}f", *samples)


def show_reports(stdout, outcome):
    for line in stdout:
        report = json.loads(line)
        phase = report["phase"]
        if phase == "recording" and "frames" in report:
            print(f"\rrecording {report['durationMs'] / 1000:6.1f} s, {report['frames']} frames", end="", flush=True)
        elif phase in ("paused", "finalizing"):
            print(f"\n{phase}", flush=True)
        elif phase == "ready":
            print(f"ready: {report['bytes']} bytes, {report['durationMs']} ms")
            outcome["ready"] = report
        elif phase == "failed":
            print(f"\nfailed: {report['error']}", file=sys.stderr)
            outcome["failed"] = report


def main():
    if len(sys.argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    recorder, output = sys.argv[1], sys.argv[2]
    seconds = float(sys.argv[3]) if len(sys.argv) > 3 else 4
    config = json.dumps({"width": WIDTH, "height": HEIGHT, "fps": FPS, "output": output,
                         "presentationAudio": True}).encode()
    child = subprocess.Popen([recorder], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=False)
    outcome = {}
    reader = threading.Thread(target=show_reports, args=((l.decode() for l in child.stdout), outcome))
    reader.start()
    try:
        child.stdin.write(struct.pack("<I", len(config)) + config)
        frames = int(seconds * FPS)
        for n in range(frames):
            t = n * 1_000_000 // FPS
            if n == frames // 2:
                # Paused: the clock keeps running here, so the last frame stays on screen.
                child.stdin.write(packet(PAUSE, 0))
                child.stdin.flush()
                time.sleep(1)
                child.stdin.write(packet(RESUME, 0))
            # One frame's worth of audio, stamped with its first sample's time.
            first = n * RATE // FPS
            child.stdin.write(packet(AUDIO, first * 1_000_000 // RATE, audio_block(first, (n + 1) * RATE // FPS - first)))
            child.stdin.write(packet(FRAME, t, frame(n)))
            child.stdin.flush()
            time.sleep(1 / FPS)  # a live parent renders in real time
        child.stdin.write(packet(STOP, 0))
        child.stdin.close()
    except BrokenPipeError:
        pass  # the recorder ended early; its "failed" line says why
    status = child.wait()
    reader.join()
    return 0 if status == 0 and "ready" in outcome else 1


if __name__ == "__main__":
    sys.exit(main())
