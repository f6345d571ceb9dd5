// The main thread's event loop on macOS: the application's own NSApplication loop, so the
// application finishes launching and hears the system's quit request like any other.

#include "platform/event_loop.hpp"

#include <csignal>
#include <cstdlib>

#import <AppKit/AppKit.h>

namespace {

// Set once, before the loop runs, and only read on the main thread afterwards.
const std::function<void(ostrel::platform::RunEvent)>* run_event_handler = nullptr;

} // namespace

/// Hands the application's lifecycle to the agent's run-event handler.
@interface OstrelApplicationDelegate : NSObject <NSApplicationDelegate>
@end

@implementation OstrelApplicationDelegate {
    BOOL stopping_;
}

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
    (void)notification;
    (*run_event_handler)(ostrel::platform::RunEvent::ready);
}

// Logout, shutdown or "Quit" from Activity Monitor. The agent stops the way SIGTERM stops it: the
// HTTP service drains its connections, logs "OK ....." and ends the process with status 0.
// Answering "later" keeps AppKit from ending the process first, without cancelling a logout;
// the process ends before any reply is due.
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    (void)sender;
    (*run_event_handler)(ostrel::platform::RunEvent::exit_requested);
    if (!stopping_) {
        stopping_ = YES;
        std::raise(SIGTERM);
    }
    return NSTerminateLater;
}

@end

namespace ostrel::platform {

void set_accessory_activation_policy() {
    @autoreleasepool {
        [[NSApplication sharedApplication]
            setActivationPolicy:NSApplicationActivationPolicyAccessory];
    }
}

void run_event_loop(const std::function<void(RunEvent)>& handler) {
    // `handler` outlives the loop, since this function never returns.
    run_event_handler = &handler;
    @autoreleasepool {
        // The application holds its delegate weakly; this one lives as long as the process.
        static OstrelApplicationDelegate* const delegate = [[OstrelApplicationDelegate alloc] init];
        [NSApplication sharedApplication].delegate = delegate;
    }
    [[NSApplication sharedApplication] run];
    std::exit(0);
}

} // namespace ostrel::platform
