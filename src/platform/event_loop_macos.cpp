#include "platform/event_loop.hpp"

#include <cstdlib>

#include <CoreFoundation/CoreFoundation.h>
#include <objc/message.h>
#include <objc/runtime.h>

namespace ostrel::platform {
namespace {

void deliver_ready(CFRunLoopTimerRef, void* info) {
    (*static_cast<const std::function<void(RunEvent)>*>(info))(RunEvent::ready);
}

void keep_alive(CFRunLoopTimerRef, void*) {}

} // namespace

void set_accessory_activation_policy() {
    // [[NSApplication sharedApplication]
    // setActivationPolicy:NSApplicationActivationPolicyAccessory]
    Class application_class = objc_getClass("NSApplication");
    if (application_class == nullptr)
        return;
    auto send_shared = reinterpret_cast<id (*)(Class, SEL)>(objc_msgSend);
    id application = send_shared(application_class, sel_registerName("sharedApplication"));
    if (application == nullptr)
        return;
    auto send_policy = reinterpret_cast<BOOL (*)(id, SEL, long)>(objc_msgSend);
    const long accessory = 1;
    send_policy(application, sel_registerName("setActivationPolicy:"), accessory);
}

void run_event_loop(const std::function<void(RunEvent)>& handler) {
    CFRunLoopRef loop = CFRunLoopGetMain();

    // Fires once, as soon as the loop runs: that is when launching has finished. `handler`
    // outlives the loop, since this function never returns.
    CFRunLoopTimerContext context{};
    context.info = const_cast<void*>(static_cast<const void*>(&handler));
    CFRunLoopTimerRef ready = CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent(),
                                                   0, 0, 0, &deliver_ready, &context);
    CFRunLoopAddTimer(loop, ready, kCFRunLoopCommonModes);
    CFRelease(ready);

    // A loop without sources returns at once; this timer never fires in practice.
    const CFTimeInterval far_away = 1e9; // seconds, about 31 years
    CFRunLoopTimerRef idle =
        CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + far_away, far_away,
                             0, 0, &keep_alive, nullptr);
    CFRunLoopAddTimer(loop, idle, kCFRunLoopCommonModes);
    CFRelease(idle);

    CFRunLoopRun();
    std::exit(0);
}

} // namespace ostrel::platform
