#pragma once

#include <thread>

namespace media {

// Ends an owner's hold on its thread: joins it, or, when called from that very thread (a
// handler that stops its own session or export), detaches it, and the thread finishes on its
// own without touching the owner again.
inline void joinOrDetach(std::thread& thread)
{
    if (!thread.joinable())
        return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach();
    else
        thread.join();
}

// Waits for an owner's thread to end, unless called from that very thread (a handler that
// cancels its own export): then the thread stays attached, for the owner's joinOrDetach.
inline void joinUnlessSelf(std::thread& thread)
{
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id())
        thread.join();
}

} // namespace media
