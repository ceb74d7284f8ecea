#include "media/linux/ffmpeg_owners.h"

#include "media/platform_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>
}

namespace media::ffmpeg {

void CodecContextFree::operator()(AVCodecContext* context) const { avcodec_free_context(&context); }

void OutputFree::operator()(AVFormatContext* context) const { avformat_free_context(context); }

void OutputClose::operator()(AVFormatContext* context) const
{
    if (context->pb)
        avio_closep(&context->pb);
    avformat_free_context(context);
}

void InputClose::operator()(AVFormatContext* context) const { avformat_close_input(&context); }

void CustomInputClose::operator()(AVFormatContext* context) const
{
    AVIOContext* io = context->flags & AVFMT_FLAG_CUSTOM_IO ? context->pb : nullptr;
    avformat_close_input(&context);
    if (io && freeIo)
        freeIo(io);
}

void IoContextFree::operator()(AVIOContext* io) const
{
    av_freep(&io->buffer);
    avio_context_free(&io);
}

IoContext writingIoContext(int bufferSize, void* opaque, int (*write)(void*, std::uint8_t*, int),
                           std::int64_t (*seek)(void*, std::int64_t, int), const std::string& subject)
{
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(bufferSize));
    if (!buffer)
        throw PlatformError::ffmpeg(AVERROR(ENOMEM), subject);
    IoContext io(avio_alloc_context(buffer, bufferSize, 1, opaque, nullptr, write, seek));
    if (!io) {
        av_free(buffer);
        throw PlatformError::ffmpeg(AVERROR(ENOMEM), subject);
    }
    return io;
}

void PacketFree::operator()(AVPacket* packet) const { av_packet_free(&packet); }

void FrameFree::operator()(AVFrame* frame) const { av_frame_free(&frame); }

void BufferPoolFree::operator()(AVBufferPool* pool) const { av_buffer_pool_uninit(&pool); }

void SwrFree::operator()(SwrContext* context) const { swr_free(&context); }

} // namespace media::ffmpeg
