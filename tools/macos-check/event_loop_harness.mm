// Runs macOS's event loop (src/platform/event_loop_macos.mm) as the agent runs it, against
// GNUstep, and stands in for the agent around it: the ready line, a stop that ends the process
// with status 0 from another thread (as the HTTP service's drain does) on SIGTERM or when the loop
// hands on a quit request, and SIGUSR1 to send the application a terminate request as the system
// does at logout. With HARNESS_SIGTERM=ignored in the environment SIGTERM is ignored, so a quit
// request cannot lean on it. (Not an argument: GNUstep takes arguments for files to open.)

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/event_loop.hpp"

#import <AppKit/AppKit.h>
#include <pthread.h>

namespace {

std::atomic<long> activation_policy{-1};
std::atomic<unsigned long long> activity_options{0};

void say(const char* line) {
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Ends the process a moment later, so that a second quit request would still be seen.
void stop(const char* why) {
    std::thread([why] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::printf("stopped: %s\n", why);
        std::fflush(stdout);
        std::_Exit(0);
    }).detach();
}

} // namespace

// GNUstep has the activation policies but not the setter: record what the loop asks for.
@implementation NSApplication (OstrelMacOSOnly)
- (BOOL)setActivationPolicy:(NSApplicationActivationPolicy)policy {
    activation_policy = policy;
    return YES;
}
@end

// GNUstep has activities too, which do nothing there: record the options asked for in their place.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wobjc-protocol-method-implementation"
@implementation NSProcessInfo (OstrelRecordsActivities)
- (id)beginActivityWithOptions:(NSActivityOptions)options reason:(NSString*)reason {
    (void)reason;
    activity_options = options;
    return [[NSObject alloc] init];
}
@end
#pragma clang diagnostic pop

int main() {
    // GNUstep shows an application icon in a window of its own, its counterpart of the Dock icon,
    // which on macOS the Info.plist's LSUIElement and the accessory policy take away. Without it,
    // any window left on the screen is one the event loop made.
    [[NSUserDefaults standardUserDefaults]
        registerDefaults:[NSDictionary dictionaryWithObject:[NSNumber numberWithBool:YES]
                                                     forKey:@"GSSuppressAppIcon"]];
    const char* sigterm = std::getenv("HARNESS_SIGTERM");
    const bool sigterm_ignored = sigterm && std::strcmp(sigterm, "ignored") == 0;
    // Blocked before any thread starts, so every thread inherits the mask and only the waiter
    // below takes these signals.
    sigset_t waited;
    sigemptyset(&waited);
    sigaddset(&waited, SIGUSR1);
    if (sigterm_ignored)
        std::signal(SIGTERM, SIG_IGN);
    else
        sigaddset(&waited, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &waited, nullptr);
    std::thread([waited] {
        for (;;) {
            int number = 0;
            if (sigwait(&waited, &number) != 0)
                continue;
            if (number == SIGTERM)
                stop("SIGTERM");
            if (number == SIGUSR1 && GSRegisterCurrentThread())
                [NSApp performSelectorOnMainThread:@selector(terminate:)
                                        withObject:nil
                                     waitUntilDone:NO];
        }
    }).detach();

    ostrel::platform::set_accessory_activation_policy();
    ostrel::platform::opt_out_of_app_nap();
    ostrel::platform::run_event_loop([](ostrel::platform::RunEvent event) {
        // Out of App Nap: user-initiated work (the flags that keep an app awake), idle system
        // sleep left allowed.
        const unsigned long long options = activity_options;
        const bool napless = (options & NSActivityUserInitiatedAllowingIdleSystemSleep) ==
                                 NSActivityUserInitiatedAllowingIdleSystemSleep &&
                             (options & NSActivityIdleSystemSleepDisabled) == 0;
        if (event == ostrel::platform::RunEvent::ready)
            std::printf("ready, activation policy %s, %s\n",
                        activation_policy == NSApplicationActivationPolicyAccessory ? "accessory"
                                                                                    : "other",
                        napless ? "out of App Nap" : "App Nap allowed");
        std::fflush(stdout);
        if (event == ostrel::platform::RunEvent::exit_requested) {
            say("quit requested");
            stop("quit request");
        }
    });
}
