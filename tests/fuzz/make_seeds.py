#!/usr/bin/env python3
"""Writes the hand-made seed inputs of the fuzz targets into tests/fuzz/<target>/.

The video recovery seeds are working files of the video writer itself, made by running the
recorder given with --recorder (build/bin/PelloriRecorder-fake): a recording that failed after
its frames (a fragmented file with its last fragment), one that was stopped (a plain MP4), and
a fragmented file cut inside its last fragment. Run it again after changing a format.
"""
import argparse
import json
import math
import os
import shutil
import struct
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def block(rate, channels, frames, tone=440.0, value=None):
    samples = []
    for i in range(frames):
        v = value if value is not None else 0.5 * math.sin(2 * math.pi * tone * i / rate)
        samples += [v] * channels
    return struct.pack("<II", rate, channels) + struct.pack("<%df" % len(samples), *samples)


def packet(kind, timestamp, payload=b""):
    return struct.pack("<BQI", kind, timestamp, len(payload)) + payload


def frame(shade):
    return bytes([shade, 255 - shade, 64, 255]) * (16 * 16)


# The control stream after the configuration, for a 16x16 recording at 30 fps with audio.
write("control_stream", "frames-audio-stop",
      packet(1, 0, frame(0)) + packet(2, 0, block(48000, 2, 32)) + packet(1, 33333, frame(80))
      + packet(2, 666, block(48000, 2, 32)) + packet(5, 66666))
write("control_stream", "pause-resume",
      packet(1, 0, frame(10)) + packet(3, 10000) + packet(2, 20000, block(44100, 1, 64))
      + packet(4, 40000) + packet(1, 50000, frame(200)) + packet(5, 60000))
write("control_stream", "resampled-audio",
      packet(2, 0, block(22050, 2, 40)) + packet(1, 0, frame(1)) + packet(2, 1814, block(22050, 2, 40))
      + packet(2, 900000, block(96000, 1, 8)))
write("control_stream", "ends-after-frame", packet(1, 0, frame(30)) + packet(1, 33333, frame(60))[:300])
write("control_stream", "wrong-frame-size", packet(1, 0, frame(0)[:1000]))
write("control_stream", "unknown-type", packet(1, 0, frame(5)) + packet(9, 1, b"xyz"))
write("control_stream", "too-large", struct.pack("<BQI", 1, 0, 33177601))

# Configurations (the JSON text; the target sends its length first).
for name, text in {
    "minimal": {"width": 16, "height": 16, "fps": 30, "output": "/talks/talk.mp4"},
    "everything": {"width": 1280, "height": 720, "fps": 60, "output": "/talks/t.mp4", "presentationAudio": True,
                   "microphone": True, "microphoneDevice": "mic-a", "camera": True, "cameraDevice": "cam-a",
                   "language": "kor"},
    "whole-floats": {"width": 32.0, "height": 1.6e1, "fps": 1, "output": "o.mp4", "presentationAudio": False},
    "out-of-range": {"width": 3840, "height": 3840, "fps": 61, "output": "x", "language": "EN"},
    "unknown-keys": {"width": 16, "height": 16, "fps": 5, "output": "a.mp4", "camera": "yes", "extra": [1, 2]},
}.items():
    write("configuration", name, json.dumps(text, ensure_ascii=False))
write("configuration", "empty-output", '{"width":16,"height":16,"fps":30,"output":""}')
write("configuration", "nul-output", '{"width":16,"height":16,"fps":30,"output":"a\\u0000b"}')
write("configuration", "array", "[1,2,3]")
write("configuration", "bare-value", "18446744073709551616")
write("configuration", "not-json", '{"width":16,')

# Audio blocks as packets: timestamp, length, block.
def audio(timestamp, payload):
    return struct.pack("<QI", timestamp, len(payload)) + payload


write("audio_block", "direct-then-gap", audio(0, block(48000, 2, 48)) + audio(1000, block(48000, 1, 48))
      + audio(5000, block(48000, 2, 16, value=1.5)))
write("audio_block", "resampled-runs", audio(0, block(44100, 2, 441)) + audio(10000, block(44100, 2, 441))
      + audio(19990, block(8000, 1, 80)) + audio(30000, block(96000, 2, 96)))
write("audio_block", "overlap", audio(10000, block(32000, 1, 320)) + audio(5000, block(48000, 2, 480)))
write("audio_block", "non-finite", audio(0, block(48000, 1, 4)) + audio(83, block(48000, 1, 2, value=float("nan"))))
write("audio_block", "bad-format", audio(0, struct.pack("<II", 7999, 1)) + audio(0, struct.pack("<II", 48000, 3)))


# WAV working files: the 44-byte header area, then 16-bit stereo frames.
def wave_header(data_bytes):
    return (b"RIFF" + struct.pack("<I", data_bytes + 36) + b"WAVEfmt " + struct.pack("<IHHIIHH", 16, 1, 2, 48000, 192000, 4, 16)
            + b"data" + struct.pack("<I", data_bytes))


frames = struct.pack("<8h", 0, 0, 1000, -1000, 32767, -32768, 5, 6)
write("wave_recovery", "unfinished", bytes(44) + frames + b"\x01\x02")
write("wave_recovery", "finished", wave_header(len(frames)) + frames)
write("wave_recovery", "finished-cut-short", wave_header(4000) + frames)
write("wave_recovery", "not-ours", wave_header(16)[:20] + b"\xfe" + wave_header(16)[21:] + frames)
write("wave_recovery", "short", bytes(20))

# The preview's command line: arguments separated by NUL bytes.
for name, line in {
    "list": "--list", "help": "--help", "version": "--version", "camera-default": "--camera\0",
    "camera-busy": "--camera\0cam-a", "camera-refused": "--camera\0usb-046d:0825",
    "camera-unknown": "--camera\0nothing", "too-many": "--camera\0a\0b", "list-among": "x\0--list\0y",
}.items():
    write("camera_request", name, line)


def video_seeds(recorder):
    with tempfile.TemporaryDirectory() as folder:
        def record(name, ending):
            os.makedirs(os.path.join(folder, name))
            output = os.path.join(folder, name, "talk.mp4")
            configuration = json.dumps({"width": 16, "height": 16, "fps": 10, "output": output}).encode()
            stream = struct.pack("<I", len(configuration)) + configuration
            for i in range(12):
                stream += packet(1, i * 100000, frame(i * 20))
            subprocess.run([recorder], input=stream + ending, stdout=subprocess.DEVNULL, check=False)
            return os.path.join(folder, name)

        failed = record("failed", packet(9, 1200000))
        [recovery] = [entry for entry in os.listdir(failed) if ".recovery-" in entry]
        with open(os.path.join(failed, recovery, "video.mp4"), "rb") as f:
            fragmented = f.read()
        write("video_recovery", "fragmented", fragmented)
        write("video_recovery", "fragmented-cut", fragmented[: len(fragmented) - 100])
        stopped = record("stopped", packet(5, 1200000))
        with open(os.path.join(stopped, "talk.mp4"), "rb") as f:
            write("video_recovery", "finished", f.read())


arguments = argparse.ArgumentParser(description=__doc__)
arguments.add_argument("--recorder", help="the recorder program that makes the video recovery seeds")
if arguments.parse_args().recorder:
    video_seeds(arguments.parse_args().recorder)
