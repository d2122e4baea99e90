#pragma once
// Objects that belong to a thread, as the platform's UI objects do: windows and their
// presenters, islands and their content (and site bridges), component views (their event
// subscriptions and the service that finds them included), input panes, pickers (the thread of
// their owner window), the clipboard, WebView2's objects (the thread of their environment). A
// call from any other thread raises RPC_E_WRONG_THREAD (0x8001010E) with the platform's message.
#include <thread>

#include "platform/dispatch.h"
#include "platform/error.h"

namespace plat::standin {

constexpr HRESULT kWrongThread = static_cast<HRESULT>(0x8001010E);

[[noreturn]] void ThrowWrongThread();

// Raises RPC_E_WRONG_THREAD unless the calling thread is `owner`.
void CheckThread(std::thread::id owner);
// Raises it unless the calling thread is the one that runs `owner`'s work.
void CheckThread(const DispatcherQueue& owner);

// Whether the calling thread entered a single-threaded apartment (CoInitializeEx with
// COINIT_APARTMENTTHREADED): the apartment of UI threads, which the shell's and the clipboard's
// handlers need. The JavaScript thread and the pool's threads are not in one.
bool InSingleThreadedApartment();

}  // namespace plat::standin
