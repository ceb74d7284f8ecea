#pragma once

// Owners of FFmpeg objects: unique_ptr with the deleter each kind needs. FFmpeg's types are
// only declared here; its headers stay in media/linux/ sources.

#include <cstdint>
#include <memory>
#include <string>

struct AVBufferPool;
struct AVCodecContext;
struct AVFormatContext;
struct AVFrame;
struct AVIOContext;
struct AVPacket;
struct SwrContext;

namespace media::ffmpeg {

struct CodecContextFree {
    void operator()(AVCodecContext* context) const;
};
// A muxer context whose I/O context has an owner of its own (IoContext).
struct OutputFree {
    void operator()(AVFormatContext* context) const;
};
// A muxer context whose I/O context FFmpeg opened (avio_open): both go together.
struct OutputClose {
    void operator()(AVFormatContext* context) const;
};
// A demuxer context from avformat_open_input.
struct InputClose {
    void operator()(AVFormatContext* context) const;
};
// A demuxer context that may read through a custom I/O context (AVFMT_FLAG_CUSTOM_IO), which
// the demuxer's close leaves: `freeIo` then frees it with its buffer and state.
struct CustomInputClose {
    void (*freeIo)(AVIOContext* io) = nullptr;
    void operator()(AVFormatContext* context) const;
};
// A custom I/O context from avio_alloc_context, with its buffer.
struct IoContextFree {
    void operator()(AVIOContext* io) const;
};
struct PacketFree {
    void operator()(AVPacket* packet) const;
};
struct FrameFree {
    void operator()(AVFrame* frame) const;
};
struct BufferPoolFree {
    void operator()(AVBufferPool* pool) const;
};
struct SwrFree {
    void operator()(SwrContext* context) const;
};

using CodecContext = std::unique_ptr<AVCodecContext, CodecContextFree>;
using Output = std::unique_ptr<AVFormatContext, OutputFree>;
using OpenedOutput = std::unique_ptr<AVFormatContext, OutputClose>;
using Input = std::unique_ptr<AVFormatContext, InputClose>;
using CustomInput = std::unique_ptr<AVFormatContext, CustomInputClose>;
using IoContext = std::unique_ptr<AVIOContext, IoContextFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using BufferPool = std::unique_ptr<AVBufferPool, BufferPoolFree>;
using Resampler = std::unique_ptr<SwrContext, SwrFree>;

// A custom I/O context that writes through `write` and seeks through `seek`, both given
// `opaque`, with a buffer of `bufferSize` bytes; throws the FFmpeg error (ENOMEM) naming `subject`.
IoContext writingIoContext(int bufferSize, void* opaque, int (*write)(void*, std::uint8_t*, int),
                           std::int64_t (*seek)(void*, std::int64_t, int), const std::string& subject = {});

} // namespace media::ffmpeg
