// The main thread's event loop on macOS: the application's own NSApplication loop, so the
// application finishes launching and hears the system's quit request like any other.

#include "platform/event_loop.hpp"

#include <cstdlib>

#import <AppKit/AppKit.h>

namespace {

// Set once, before the loop runs, and only read on the main thread afterwards.
const std::function<void(ostrel::platform::RunEvent)>* run_event_handler = nullptr;

// Whether the handler has been told of a quit request; main thread only.
bool exit_requested = false;

} // namespace

/// Hands the application's lifecycle to the agent's run-event handler.
@interface OstrelApplicationDelegate : NSObject <NSApplicationDelegate>
@end

@implementation OstrelApplicationDelegate

- (void)applicationDidFinishLaunching:(NSNotification*)notification {
    (void)notification;
    (*run_event_handler)(ostrel::platform::RunEvent::ready);
}

// Logout, shutdown or "Quit" from Activity Monitor. The handler starts the agent's stop, which
// drains the HTTP service, logs "OK ....." and ends the process with status 0 within its grace
// and mercy. "Later" keeps AppKit from ending the process first: AppKit then runs the main loop
// in its modal-panel mode and waits for a reply that the agent never needs to send, since the
// process ends; it never answers "no", so no logout is cancelled. A second request while the
// stop runs is not handed on again.
- (NSApplicationTerminateReply)applicationShouldTerminate:(NSApplication*)sender {
    (void)sender;
    if (!exit_requested) {
        exit_requested = true;
        (*run_event_handler)(ostrel::platform::RunEvent::exit_requested);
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

// Apple's documented way out of App Nap: an activity begun for work the user asked for, and
// never ended; "allowing idle system sleep" leaves the Mac free to sleep all the same. The token
// is kept (retained) for the process's life, since the activity ends with it.
void opt_out_of_app_nap() {
    @autoreleasepool {
        static const id activity = [[[NSProcessInfo processInfo]
            beginActivityWithOptions:NSActivityUserInitiatedAllowingIdleSystemSleep
                              reason:@"Answers web pages on 127.0.0.1 at any moment"] retain];
        (void)activity;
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
