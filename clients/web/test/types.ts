// The declarations used as a page would: what must compile, and (@ts-expect-error) what must not.
// Checked by `tsc --noEmit` (tsconfig.json); never run.

import {
  AgentError,
  type AgentErrorKind,
  type Detection,
  type Health,
  type LoopbackPermission,
  createClient,
  loopbackPermission,
} from "../index.js";

const agent = createClient({ port: 42950, timeoutMs: 3000 });
createClient({ baseUrl: "http://127.0.0.1:42950" });
createClient();

// Each state carries its own facts, reached by narrowing on `state`.
function words(found: Detection): string {
  switch (found.state) {
    case "running":
      return `${found.version} ${found.healthy} ${found.autostartEnabled}`;
    case "refused":
      return found.reason;
    case "blocked":
      return found.baseUrl;
    case "not-running":
      return found.mixedContent ? "maybe blocked" : "not running";
    case "timed-out":
      return found.baseUrl;
    case "unexpected-answer":
      return `${found.status} ${found.body}`;
  }
}

async function use(): Promise<void> {
  const found = await agent.detect();
  words(found);
  // @ts-expect-error: only a running agent has a version
  void found.version;

  const health: Health = await agent.healthCheck();
  const yes: boolean = await agent.canOpen("u1");
  const opened: boolean = await agent.openUrl("u1", "project/7");
  const changed: boolean = await agent.setAutostart(false);
  const stopped: boolean = await agent.shutdown();
  const base: string = agent.baseUrl;
  void [health, yes, opened, changed, stopped, base];

  // @ts-expect-error: a user id is a string
  await agent.canOpen(7);
  // @ts-expect-error: the address is read-only
  agent.baseUrl = "http://localhost:1";

  try {
    await agent.canOpen("u1");
  } catch (error) {
    if (error instanceof AgentError) {
      const kind: AgentErrorKind = error.kind;
      const status: number | undefined = error.status;
      // @ts-expect-error: a running agent is no error
      const running: typeof error.kind = "running";
      void [kind, status, running, error.url, error.body, error.mixedContent];
    }
  }

  const permission: LoopbackPermission = await loopbackPermission();
  void permission;
}
void use;
