#pragma once

// Owners of FFmpeg objects: unique_ptr with the deleter each kind needs. FFmpeg's types are
// only declared here; its headers stay in media/linux/ sources.

#include <cstdint>
#include <memory>
#include <string>

struct AVBufferPool;
struct AVDictionary;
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
// A custom I/O context from avio_alloc_context, with its buffer; `freeOpaque`, when given,
// frees the state it reads or writes through after it.
struct IoContextFree {
    void (*freeOpaque)(void* opaque) = nullptr;
    void operator()(AVIOContext* io) const;
};
// A demuxer context that may read through a custom I/O context (AVFMT_FLAG_CUSTOM_IO), which
// the demuxer's close leaves: `freeIo` then frees it.
struct CustomInputClose {
    IoContextFree freeIo;
    void operator()(AVFormatContext* context) const;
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

// An option dictionary (AVDictionary), freed when it goes.
class Dictionary {
public:
    Dictionary() = default;
    ~Dictionary();
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;
    // Where FFmpeg's calls take the dictionary (av_dict_set, avformat_write_header).
    AVDictionary** address() { return &dictionary_; }
    AVDictionary* get() const { return dictionary_; }

private:
    AVDictionary* dictionary_ = nullptr;
};

// A custom I/O context that reads through `read` and seeks through `seek`, both given `opaque`,
// with a buffer of `bufferSize` bytes; `freeOpaque` (when given) frees `opaque` with it. Throws
// the FFmpeg error (ENOMEM) naming `subject`, and then `opaque` is still the caller's.
IoContext readingIoContext(int bufferSize, void* opaque, int (*read)(void*, std::uint8_t*, int),
                           std::int64_t (*seek)(void*, std::int64_t, int), void (*freeOpaque)(void*),
                           const std::string& subject = {});
// A custom I/O context that writes through `write` and seeks through `seek`, both given
// `opaque`, with a buffer of `bufferSize` bytes; throws the FFmpeg error (ENOMEM) naming `subject`.
IoContext writingIoContext(int bufferSize, void* opaque, int (*write)(void*, std::uint8_t*, int),
                           std::int64_t (*seek)(void*, std::int64_t, int), const std::string& subject = {});

} // namespace media::ffmpeg
