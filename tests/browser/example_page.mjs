// Clicks through examples/web/index.html in the system's Chromium while the agent runs.
// Started by tests/test_browser.py with one JSON argument:
//   agentPort, version, localOrigin, publicOrigin, publicPort, autostartEntry, outputDir,
//   guardedPort, slowPort, otherProgramPort
// guardedPort is a second agent whose allowed_origins lists localOrigin alone; slowPort accepts
// connections and never answers; otherProgramPort answers as a program that is not the agent.
// localOrigin is http://localhost:<port> (another origin than the agent's, but on the same
// loopback); publicOrigin a port that Chromium is told to treat as a public site. A page of
// http://rebound.test:<guardedPort> (a name Chromium resolves to 127.0.0.1) is served by the
// driver itself, as a site would serve it before its name was rebound.
// Writes what the page shows in each state (its state word and hint, as rendered) to
// <outputDir>/example-page-words.json, with a screenshot of each, and exits 0 when every step
// showed what it should; otherwise prints the step and the page's log.

import { existsSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { REBOUND_HOST, STEP_TIMEOUT_MS, launch, waitForText } from './chromium.mjs';

const config = JSON.parse(process.argv[2]);
const EXAMPLE = '/examples/web/index.html';

let step = 'launch';
function say(text) {
    step = text;
    console.log(`- ${text}`);
}

function pageUrl(origin, port) {
    return `${origin}${EXAMPLE}?port=${port}`;
}

async function waitForState(page, state) {
    const deadline = Date.now() + STEP_TIMEOUT_MS;
    for (;;) {
        const shown = await page.locator('#agent-state').getAttribute('data-state');
        if (shown === state)
            return;
        if (Date.now() > deadline)
            throw new Error(`agent state is ${shown}, expected ${state}`);
        await page.waitForTimeout(50);
    }
}

// The words a user reads for a state, as the browser renders them, and a picture of the page.
const words = {};
async function record(page, name) {
    words[name] = {
        state: await page.locator('#agent-state').innerText(),
        hint: await page.locator('#hint').innerText(),
    };
    await page.screenshot({ path: path.join(config.outputDir, `example-page-${name}.png`), fullPage: true });
}

async function requestLog(page) {
    return page.locator('#log').textContent().catch(() => '(page gone)');
}

const browser = await launch(config.publicPort, config.guardedPort);

let page = null;
try {
    // A public site without the user's permission never reaches the agent.
    say('public site, permission not granted: blocked by the browser');
    const refused = await browser.newContext();
    page = await refused.newPage();
    await page.goto(pageUrl(config.publicOrigin, config.agentPort));
    await waitForText(page, 'hint', (text) => text.includes('Check the agent'));
    await page.click('#check');
    await waitForState(page, 'blocked');
    await record(page, 'blocked');
    await refused.close();

    // Once the user allows local network access, the same site reads the answers.
    say('public site, permission granted: the agent answers');
    const allowed = await browser.newContext({ permissions: ['local-network-access'] });
    page = await allowed.newPage();
    await page.goto(pageUrl(config.publicOrigin, config.agentPort));
    await waitForState(page, 'running');
    await waitForText(page, 'version', config.version);
    await record(page, 'running');

    // An agent whose allowed_origins does not list this site: fetch reads the refusal, and an
    // image (no Origin, Sec-Fetch-Site only) is refused as well.
    say('allowed_origins without this site: the page reads a 403, nothing happens');
    const guarded = `http://127.0.0.1:${config.guardedPort}`;
    const refusal = await page.evaluate(async (agent) => {
        const response = await fetch(`${agent}/shutdown`);
        return `${response.status} ${await response.text()}`;
    }, guarded);
    if (refusal !== '403 403 Forbidden (/shutdown)')
        throw new Error(`the foreign page's /shutdown was answered ${refusal}`);
    const image = await page.evaluate((agent) => new Promise((resolve) => {
        const probe = new Image();
        probe.onload = () => resolve('loaded');
        probe.onerror = () => resolve('failed');
        probe.src = `${agent}/shutdown?image`;
    }), guarded);
    if (image !== 'failed')
        throw new Error(`an image of the refused /shutdown ${image}`);

    // A site whose name first led to its own server and now leads here: its page, served from
    // there, calls the agent as its own origin (no Origin header, Sec-Fetch-Site same-origin).
    say('a page under a rebound name acts on nothing: its same-origin fetches read a 403');
    const rebound = `http://${REBOUND_HOST}:${config.guardedPort}`;
    await page.route(`${rebound}/`, (route) => route.fulfill({
        contentType: 'text/html', body: '<!doctype html><title>another site</title>',
    }));
    await page.goto(`${rebound}/`);
    const reboundTargets = ['/open-url?user_id=u1&path=rebound', '/disable-autostart', '/shutdown'];
    const reboundAnswers = await page.evaluate(async (targets) => {
        const answers = [];
        for (const target of targets) {
            const response = await fetch(target);
            answers.push(`${response.status} ${await response.text()}`);
        }
        return answers;
    }, reboundTargets);
    reboundTargets.forEach((target, index) => {
        if (reboundAnswers[index] !== `403 403 Forbidden (${target})`)
            throw new Error(`the rebound page's ${target} was answered ${reboundAnswers[index]}`);
    });
    await page.unroute(`${rebound}/`);

    say('the example page of a site that allowed_origins does not list says it is refused');
    await page.goto(pageUrl(config.publicOrigin, config.guardedPort));
    await waitForState(page, 'refused');
    await record(page, 'refused');
    await allowed.close();

    // Another origin on this computer: every action of the page.
    const context = await browser.newContext({ viewport: { width: 900, height: 1000 } });
    page = await context.newPage();
    say('page from another loopback origin waits for a click before the first request');
    await page.goto(pageUrl(config.localOrigin, config.agentPort));
    await waitForText(page, 'hint', (text) => text.includes('Check the agent'));
    await page.click('#check');
    await waitForState(page, 'running');
    await waitForText(page, 'version', config.version);
    await waitForText(page, 'autostart-state', 'on');

    say('allowed_origins listing this page: it is served');
    const listed = await page.evaluate(async (agent) => {
        const response = await fetch(`${agent}/health-check`);
        return `${response.status} ${(await response.json()).healthy}`;
    }, `http://127.0.0.1:${config.guardedPort}`);
    if (listed !== '200 true')
        throw new Error(`the listed page's /health-check was answered ${listed}`);

    say('switch start at login off');
    await page.uncheck('#autostart');
    await waitForText(page, 'autostart-state', 'off');
    if (existsSync(config.autostartEntry))
        throw new Error(`${config.autostartEntry} still exists`);

    say('switch start at login on');
    await page.check('#autostart');
    await waitForText(page, 'autostart-state', 'on');
    if (!existsSync(config.autostartEntry))
        throw new Error(`${config.autostartEntry} was not created`);

    say('a signed-in user can open the application');
    await page.fill('#user-id', 'u1');
    await page.click('#can-open');
    await waitForText(page, 'result', 'yes, it can open');

    say('a stranger cannot');
    await page.fill('#user-id', 'stranger');
    await page.click('#can-open');
    await waitForText(page, 'result', 'no, it cannot open');

    say('open a URL for the signed-in user');
    await page.fill('#user-id', 'u1');
    await page.fill('#url-path', 'project/7?tab=api');
    await page.click('#open-url');
    await waitForText(page, 'result', 'opened');

    say('a request with a custom header is refused by the browser');
    const custom = await page.evaluate(async (agent) => {
        try {
            const response = await fetch(`${agent}/health-check`, { headers: { 'X-Custom': '1' } });
            return `answered ${response.status}`;
        } catch (error) {
            return `${error.name}`;
        }
    }, `http://127.0.0.1:${config.agentPort}`);
    if (custom !== 'TypeError')
        throw new Error(`a request with a custom header was not refused: ${custom}`);

    say('a request with credentials is refused by the browser (the answers allow any origin)');
    const withCredentials = await page.evaluate(async (agent) => {
        try {
            const response = await fetch(`${agent}/health-check`, { credentials: 'include' });
            return `answered ${response.status}`;
        } catch (error) {
            return `${error.name}`;
        }
    }, `http://127.0.0.1:${config.agentPort}`);
    if (withCredentials !== 'TypeError')
        throw new Error(`a request with credentials was not refused: ${withCredentials}`);

    await page.screenshot({ path: path.join(config.outputDir, 'example-page.png'), fullPage: true });

    say('stop the agent');
    await page.click('#stop');
    await waitForState(page, 'stopped');
    await record(page, 'stopped');

    say('after the stop the page says the agent is not running');
    await page.click('#check');
    await waitForState(page, 'not-running');
    await record(page, 'not-running');

    say('a port that accepts connections and never answers: not answering');
    await page.goto(pageUrl(config.localOrigin, config.slowPort));
    await page.click('#check');
    await waitForState(page, 'timed-out');
    await record(page, 'timed-out');

    say('another program on the port: not the agent');
    await page.goto(pageUrl(config.localOrigin, config.otherProgramPort));
    await page.click('#check');
    await waitForState(page, 'unexpected-answer');
    await record(page, 'unexpected-answer');

    writeFileSync(path.join(config.outputDir, 'example-page-words.json'), JSON.stringify(words, null, 2));
    console.log('all steps passed');
} catch (error) {
    console.error(`step failed: ${step}\n${error.message}`);
    if (page)
        console.error(`requests seen by the page:\n${await requestLog(page)}`);
    process.exitCode = 1;
} finally {
    await browser.close();
}
