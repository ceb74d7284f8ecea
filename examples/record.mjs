#!/usr/bin/env node
// A parent of PelloriRecorder in Node.js, nothing but node itself.
//
//   node examples/record.mjs RECORDER OUTPUT.mp4 [seconds]
//
// Starts the recorder, sends a moving colour bar at 30 fps with a 440 Hz tone as presentation
// audio, pauses for a second half way, stops, and shows the recorder's progress. Exits 0 with
// the movie written, 1 when the recorder reports "failed".
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

const [WIDTH, HEIGHT, FPS, RATE] = [320, 180, 30, 48000];
const [FRAME, AUDIO, PAUSE, RESUME, STOP] = [1, 2, 3, 4, 5];

// type: 1 byte, timestamp: 8 bytes (µs), length: 4 bytes, all little-endian
function packet(kind, timestampUs, payload = Buffer.alloc(0)) {
  const header = Buffer.alloc(13);
  header.writeUInt8(kind, 0);
  header.writeBigUInt64LE(BigInt(timestampUs), 1);
  header.writeUInt32LE(payload.length, 9);
  return Buffer.concat([header, payload]);
}

// RGBA, rows top first: a white bar sweeping across a blue slide.
function frame(n) {
  const pixels = Buffer.alloc(WIDTH * HEIGHT * 4);
  const bar = (n * 4) % WIDTH;
  for (let y = 0; y < HEIGHT; y++)
    for (let x = 0; x < WIDTH; x++) {
      const white = x >= bar && x < bar + 8;
      pixels.set(white ? [255, 255, 255, 255] : [32, 64, 192, 255], (y * WIDTH + x) * 4);
    }
  return pixels;
}

// rate: u32, channels: u32, then interleaved float32 samples (here mono).
function audioBlock(firstFrame, frames) {
  const block = Buffer.alloc(8 + 4 * frames);
  block.writeUInt32LE(RATE, 0);
  block.writeUInt32LE(1, 4);
  for (let i = 0; i < frames; i++)
    block.writeFloatLE(0.3 * Math.sin((2 * Math.PI * 440 * (firstFrame + i)) / RATE), 8 + 4 * i);
  return block;
}

const [recorder, output, seconds = '4'] = process.argv.slice(2);
if (!recorder || !output) {
  console.error('usage: node examples/record.mjs RECORDER OUTPUT.mp4 [seconds]');
  process.exit(2);
}

const child = spawn(recorder, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const outcome = {};
const reports = createInterface({ input: child.stdout });
const reportsDone = once(reports, 'close');
reports.on('line', (line) => {
  const report = JSON.parse(line);
  if (report.phase === 'recording' && 'frames' in report)
    process.stdout.write(`\rrecording ${(report.durationMs / 1000).toFixed(1)} s, ${report.frames} frames`);
  else if (report.phase === 'paused' || report.phase === 'finalizing') console.log(`\n${report.phase}`);
  else if (report.phase === 'ready') {
    console.log(`ready: ${report.bytes} bytes, ${report.durationMs} ms`);
    outcome.ready = report;
  } else if (report.phase === 'failed') {
    console.error(`\nfailed: ${report.error}`);
    outcome.failed = report;
  }
});
const exited = once(child, 'exit');
let open = true;
child.stdin.on('error', () => (open = false)); // the recorder ended early: its "failed" line says why

// Writes and waits while the pipe is full, so frames never pile up in memory.
async function send(bytes) {
  if (open && !child.stdin.write(bytes))
    await Promise.race([new Promise((resolve) => child.stdin.once('drain', resolve)), exited]);
}

const config = Buffer.from(JSON.stringify({ width: WIDTH, height: HEIGHT, fps: FPS, output, presentationAudio: true }));
const length = Buffer.alloc(4);
length.writeUInt32LE(config.length);
await send(Buffer.concat([length, config]));
const frames = Math.floor(Number(seconds) * FPS);
for (let n = 0; n < frames && open && child.exitCode === null; n++) {
  if (n === Math.floor(frames / 2)) {
    // Paused: the clock keeps running here, so the last frame stays on screen.
    await send(packet(PAUSE, 0));
    await sleep(1000);
    await send(packet(RESUME, 0));
  }
  // One frame's worth of audio, stamped with its first sample's time.
  const first = Math.floor((n * RATE) / FPS);
  const next = Math.floor(((n + 1) * RATE) / FPS);
  await send(packet(AUDIO, Math.floor((first * 1e6) / RATE), audioBlock(first, next - first)));
  await send(packet(FRAME, Math.floor((n * 1e6) / FPS), frame(n)));
  await sleep(1000 / FPS); // a live parent renders in real time
}
await send(packet(STOP, 0));
child.stdin.end();
const [status] = await exited;
await reportsDone;
process.exit(status === 0 && outcome.ready ? 0 : 1);
