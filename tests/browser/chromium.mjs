// What the browser drivers share: the system's Chromium, launched headless with one port of the
// test's page servers marked as a public site, and waiting for what a page shows.

import { chromium } from 'playwright-core';

export const STEP_TIMEOUT_MS = 20000; // the sanitizer build answers slowly on a busy machine

// A name that leads to this machine, as a name of an attacker's site does once its DNS answers
// 127.0.0.1 (DNS rebinding).
export const REBOUND_HOST = 'rebound.test';

// Each launch gets a fresh, empty profile in TMPDIR (the test's own folder). Requests from pages
// of `publicPort` count as a public site's, for Local Network Access; REBOUND_HOST resolves to
// 127.0.0.1. Local Network Access keeps pages that are no secure context (a plain http:// site)
// from reaching loopback at all; with `reboundPort`, http://REBOUND_HOST:<reboundPort> counts as
// secure, so that its requests reach the agent as they would from a browser without that rule.
export async function launch(publicPort, reboundPort) {
    const args = [
        '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync',
        `--ip-address-space-overrides=127.0.0.1:${publicPort}=public`,
        `--host-resolver-rules=MAP ${REBOUND_HOST} 127.0.0.1`,
    ];
    if (reboundPort)
        args.push(`--unsafely-treat-insecure-origin-as-secure=http://${REBOUND_HOST}:${reboundPort}`);
    return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args });
}

export async function textOf(page, id) {
    return page.locator(`#${id}`).textContent();
}

// Waits until element `id` shows `expected` (a string, or a predicate on the text).
export async function waitForText(page, id, expected) {
    const matches = typeof expected === 'function' ? expected : (text) => text === expected;
    const deadline = Date.now() + STEP_TIMEOUT_MS;
    let text = await textOf(page, id);
    while (!matches(text)) {
        if (Date.now() > deadline)
            throw new Error(`#${id} shows ${JSON.stringify(text)}, expected ${expected}`);
        await page.waitForTimeout(50);
        text = await textOf(page, id);
    }
    return text;
}
