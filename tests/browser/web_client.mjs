// Runs calls of the web client module (clients/web/index.js) inside pages of Chromium and prints
// what each gave, as JSON, for tests/test_browser.py to judge. One JSON argument:
//   { publicPort, origins: { local, public }, cases: [{ name, page, options, calls }] }
// `page` is where the calls run: "local" (another loopback origin), "public" (a public site the
// user allowed to reach this computer) or "public-not-allowed" (one without that permission).
// `calls` are [method, ...arguments] made in turn on one client made with `options`.
// Prints { <name>: { results: [...], baseUrl } }, each result { value } or { error: {...} }.

import { launch } from './chromium.mjs';

const config = JSON.parse(process.argv[2]);
const MODULE = '/clients/web/index.js';

async function runCases(page, cases) {
    return page.evaluate(async ({ moduleUrl, cases }) => {
        const { AgentError, createClient } = await import(moduleUrl);
        const described = (error) => error instanceof AgentError
            ? {
                name: error.name, kind: error.kind, url: error.url, status: error.status ?? null,
                body: error.body ?? null, mixedContent: error.mixedContent,
            }
            : { name: error.name, message: error.message };
        const outcomes = {};
        for (const { name, options, calls } of cases) {
            let client;
            try {
                client = createClient(options);
            } catch (error) {
                outcomes[name] = { created: described(error) };
                continue;
            }
            const results = [];
            for (const [method, ...args] of calls) {
                try {
                    results.push({ value: await client[method](...args) });
                } catch (error) {
                    results.push({ error: described(error) });
                }
            }
            outcomes[name] = { results, baseUrl: client.baseUrl };
        }
        return outcomes;
    }, { moduleUrl: new URL(MODULE, page.url()).href, cases });
}

const browser = await launch(config.publicPort);
try {
    const pages = {
        local: [config.origins.local, {}],
        public: [config.origins.public, { permissions: ['local-network-access'] }],
        'public-not-allowed': [config.origins.public, {}],
    };
    const outcomes = {};
    for (const [where, [origin, contextOptions]] of Object.entries(pages)) {
        const cases = config.cases.filter((c) => c.page === where);
        if (cases.length === 0)
            continue;
        const context = await browser.newContext(contextOptions);
        const page = await context.newPage();
        // Any page of the origin will do: the module is imported from the same origin.
        await page.goto(`${origin}/clients/web/`);
        Object.assign(outcomes, await runCases(page, cases));
        await context.close();
    }
    console.log(JSON.stringify(outcomes));
} catch (error) {
    console.error(`driver failed: ${error.stack}`);
    process.exitCode = 1;
} finally {
    await browser.close();
}
