// What the browser drivers share: the system's Chromium, launched headless with one port of the
// test's page servers marked as a public site, and waiting for what a page shows.

import { chromium } from 'playwright-core';

export const STEP_TIMEOUT_MS = 20000; // the sanitizer build answers slowly on a busy machine

// Each launch gets a fresh, empty profile in TMPDIR (the test's own folder). Requests from pages
// of `publicPort` count as a public site's, for Local Network Access.
export async function launch(publicPort) {
    return chromium.launch({
        executablePath: '/usr/bin/chromium',
        headless: true,
        args: [
            '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
            '--disable-background-networking', '--disable-component-update', '--disable-sync',
            `--ip-address-space-overrides=127.0.0.1:${publicPort}=public`,
        ],
    });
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
