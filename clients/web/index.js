// A client for the ostrel agent's HTTP interface, for web pages. No dependencies: it needs only
// `fetch`, `AbortController` and `URLSearchParams`, and `navigator.permissions` where the browser
// has it. The types are in index.d.ts; this file is checked against them (`tsc --noEmit`).
//
// Every call is a plain GET without custom headers or credentials: anything else makes the browser
// send a CORS preflight, which the agent does not answer.

/** @typedef {import("./index.js").ClientOptions} ClientOptions */
/** @typedef {import("./index.js").Client} Client */
/** @typedef {import("./index.js").Detection} Detection */
/** @typedef {import("./index.js").Health} Health */
/** @typedef {import("./index.js").AgentErrorKind} AgentErrorKind */
/** @typedef {import("./index.js").LoopbackPermission} LoopbackPermission */

export const DEFAULT_PORT = 42950;
export const DEFAULT_TIMEOUT_MS = 3000;
export const DEFAULT_OPEN_URL_TIMEOUT_MS = 10000;

// The agent's answers are a few dozen bytes; whatever answers in its place may send anything.
const MAX_BODY_BYTES = 64 * 1024;
// How much of an answer an error or a detection quotes.
const QUOTED_BODY_CHARS = 200;

// The agent refuses with "403 Forbidden (<target>)" as plain text.
const REFUSAL = /^403 Forbidden \(.*\)$/s;

export class AgentError extends Error {
  /**
   * @param {AgentErrorKind} kind
   * @param {string} message
   * @param {{ url: string, status?: number | undefined, body?: string | undefined,
   *           mixedContent?: boolean | undefined, cause?: unknown }} details
   */
  constructor(kind, message, details) {
    super(message, details.cause === undefined ? undefined : { cause: details.cause });
    this.name = "AgentError";
    /** @type {AgentErrorKind} */
    this.kind = kind;
    this.url = details.url;
    /** @type {number | undefined} */
    this.status = details.status;
    /** @type {string | undefined} */
    this.body = details.body;
    this.mixedContent = details.mixedContent ?? false;
  }
}

/** @type {typeof import("./index.js").loopbackPermission} */
export const loopbackPermission = async () => {
  const permissions = globalThis.navigator?.permissions;
  if (!permissions) return "unsupported";
  // Chrome and Edge name the permission "loopback-network"; earlier versions "local-network-access".
  // A browser that knows neither name rejects the query.
  for (const name of ["loopback-network", "local-network-access"]) {
    try {
      const status = await permissions.query(/** @type {PermissionDescriptor} */ ({ name }));
      return status.state;
    } catch {
      // try the next name
    }
  }
  return "unsupported";
};

/** @type {typeof import("./index.js").createClient} */
export const createClient = (options = {}) => {
  const timeoutMs = positive(options.timeoutMs, DEFAULT_TIMEOUT_MS, "timeoutMs");
  const openUrlTimeoutMs = positive(
    options.openUrlTimeoutMs,
    DEFAULT_OPEN_URL_TIMEOUT_MS,
    "openUrlTimeoutMs",
  );
  const [first, ...others] = candidateBases(options);
  // The address that answered last is tried first from then on.
  let inUse = first;
  const ordered = () => [inUse, ...[first, ...others].filter((base) => base !== inUse)];

  /**
   * A GET that only reads: on a network error the other loopback name is tried.
   * @template T
   * @param {string} path
   * @param {number} ms
   * @param {(answer: Record<string, unknown>) => T | undefined} parse
   * @returns {Promise<T>}
   */
  async function read(path, ms, parse) {
    /** @type {AgentError | undefined} */
    let unreachable;
    for (const base of ordered()) {
      try {
        const answer = await get(base, path, ms, parse);
        inUse = base;
        return answer;
      } catch (error) {
        if (!(error instanceof AgentError) || error.kind !== "not-running") throw error;
        unreachable ??= error;
      }
    }
    throw await explainUnreachable(/** @type {AgentError} */ (unreachable));
  }

  /**
   * A GET that acts (opens, switches, stops): sent once, to the address in use, never repeated
   * on another name, since a request that failed on the way may still have been carried out.
   * @param {string} path
   * @param {number} ms
   * @param {string} key the answer's one boolean
   */
  async function act(path, ms, key) {
    try {
      return await get(inUse, path, ms, flagOf(key));
    } catch (error) {
      if (error instanceof AgentError && error.kind === "not-running")
        throw await explainUnreachable(error);
      throw error;
    }
  }

  /** @type {Client} */
  const client = {
    get baseUrl() {
      return inUse;
    },

    async detect() {
      try {
        const health = await read("/health-check", timeoutMs, healthOf);
        return {
          state: "running",
          baseUrl: inUse,
          version: health.currentVersion,
          healthy: health.healthy,
          autostartEnabled: health.autostartEnabled,
        };
      } catch (error) {
        if (!(error instanceof AgentError)) throw error;
        return detectionOf(error);
      }
    },

    async healthCheck() {
      return read("/health-check", timeoutMs, healthOf);
    },

    async canOpen(userId) {
      const query = new URLSearchParams({ user_id: text(userId, "userId") });
      return read(`/can-open?${query}`, timeoutMs, flagOf("canOpen"));
    },

    async openUrl(userId, path) {
      const query = new URLSearchParams({ user_id: text(userId, "userId"), path: text(path, "path") });
      return act(`/open-url?${query}`, openUrlTimeoutMs, "opened");
    },

    async setAutostart(on) {
      if (typeof on !== "boolean") throw new TypeError("setAutostart: `on` must be a boolean");
      return act(on ? "/enable-autostart" : "/disable-autostart", timeoutMs, "success");
    },

    async shutdown() {
      return act("/shutdown", timeoutMs, "success");
    },
  };
  return client;
};

/**
 * The addresses to try, in order: `baseUrl` alone, or the two loopback names on the port.
 * @param {ClientOptions} options
 * @returns {[string, ...string[]]}
 */
function candidateBases(options) {
  if (options.baseUrl !== undefined) {
    if (options.port !== undefined) throw new TypeError("createClient: give `baseUrl` or `port`, not both");
    const url = new URL(options.baseUrl);
    if (url.protocol !== "http:" && url.protocol !== "https:")
      throw new TypeError(`createClient: baseUrl must be an http or https URL: ${options.baseUrl}`);
    if (url.search || url.hash)
      throw new TypeError(`createClient: baseUrl takes no query or fragment: ${options.baseUrl}`);
    return [url.href.replace(/\/+$/, "")];
  }
  const port = options.port ?? DEFAULT_PORT;
  if (!Number.isInteger(port) || port < 1 || port > 65535)
    throw new TypeError(`createClient: port must be an integer from 1 to 65535: ${port}`);
  // The agent listens on 127.0.0.1 unless its user set another address, such as ::1, which only
  // `localhost` reaches. Browsers have also let https pages reach one name before the other.
  return [`http://127.0.0.1:${port}`, `http://localhost:${port}`];
}

/**
 * One GET. Resolves to what `parse` makes of a 200 answer's JSON object; rejects with an
 * AgentError otherwise. The timeout covers the whole answer, its body included.
 * @template T
 * @param {string} base
 * @param {string} path
 * @param {number} ms
 * @param {(answer: Record<string, unknown>) => T | undefined} parse
 * @returns {Promise<T>}
 */
async function get(base, path, ms, parse) {
  const url = base + path;
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), ms);
  try {
    const response = await fetch(url, { signal: controller.signal, cache: "no-store" });
    const body = await boundedText(response);
    if (response.status === 200 && body !== undefined) {
      const answer = parsedObject(body);
      const value = answer && parse(answer);
      if (value !== undefined) return value;
    }
    if (response.status === 403 && body !== undefined && REFUSAL.test(body))
      throw new AgentError("refused", `the agent refused the request: ${body}`, {
        url,
        status: 403,
        body,
      });
    const quoted = quote(body);
    throw new AgentError("unexpected-answer", `not an answer of the agent: ${response.status} ${quoted}`, {
      url,
      status: response.status,
      body: quoted,
    });
  } catch (error) {
    if (error instanceof AgentError) throw error;
    if (controller.signal.aborted)
      throw new AgentError("timed-out", `no answer within ${ms} ms`, { url, cause: error });
    // fetch rejects with a TypeError when nothing answers, and when the browser does not let the
    // page send the request or read the answer: the page is told nothing more.
    throw new AgentError("not-running", "nothing answered that this page may read", {
      url,
      mixedContent: isMixedContent(url),
      cause: error,
    });
  } finally {
    clearTimeout(timer);
  }
}

/**
 * The body as text, or undefined when it is longer than any answer of the agent.
 * @param {Response} response
 * @returns {Promise<string | undefined>}
 */
async function boundedText(response) {
  if (!response.body) return "";
  const reader = response.body.getReader();
  /** @type {Uint8Array[]} */
  const chunks = [];
  let length = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    length += value.byteLength;
    if (length > MAX_BODY_BYTES) {
      await reader.cancel().catch(() => {});
      return undefined;
    }
    chunks.push(value);
  }
  const bytes = new Uint8Array(length);
  let at = 0;
  for (const chunk of chunks) {
    bytes.set(chunk, at);
    at += chunk.byteLength;
  }
  return new TextDecoder().decode(bytes);
}

/**
 * @param {string} body
 * @returns {Record<string, unknown> | undefined}
 */
function parsedObject(body) {
  try {
    const value = JSON.parse(body);
    return value !== null && typeof value === "object" && !Array.isArray(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

/** @param {string | undefined} body */
function quote(body) {
  if (body === undefined) return `(more than ${MAX_BODY_BYTES} bytes)`;
  return body.length > QUOTED_BODY_CHARS ? `${body.slice(0, QUOTED_BODY_CHARS)}…` : body;
}

/**
 * Whether the browser sees the request as mixed content: an https page calling http. Browsers
 * that follow the W3C rules let it reach 127.0.0.1 and localhost; Safari has blocked both.
 * @param {string} url
 */
function isMixedContent(url) {
  return globalThis.location?.protocol === "https:" && url.startsWith("http:");
}

/**
 * A network error, told apart from a browser's refusal where the browser says so.
 * @param {AgentError} error
 */
async function explainUnreachable(error) {
  if ((await loopbackPermission()) !== "denied") return error;
  return new AgentError(
    "blocked",
    "the browser does not let this page reach services on this computer (local network access denied)",
    { url: error.url, cause: error.cause },
  );
}

/**
 * @param {AgentError} error
 * @returns {Detection}
 */
function detectionOf(error) {
  const baseUrl = error.url.slice(0, error.url.length - "/health-check".length);
  switch (error.kind) {
    case "refused":
      return { state: "refused", baseUrl, reason: error.body ?? "" };
    case "blocked":
      return { state: "blocked", baseUrl };
    case "not-running":
      return { state: "not-running", baseUrl, mixedContent: error.mixedContent };
    case "timed-out":
      return { state: "timed-out", baseUrl };
    case "unexpected-answer":
      return { state: "unexpected-answer", baseUrl, status: error.status ?? 0, body: error.body ?? "" };
  }
}

/**
 * @param {Record<string, unknown>} answer
 * @returns {Health | undefined}
 */
function healthOf({ healthy, currentVersion, autostartEnabled }) {
  if (typeof healthy === "boolean" && typeof currentVersion === "string" && typeof autostartEnabled === "boolean")
    return { healthy, currentVersion, autostartEnabled };
  return undefined;
}

/**
 * Reads the one boolean of an answer such as {"canOpen":true}.
 * @param {string} key
 * @returns {(answer: Record<string, unknown>) => boolean | undefined}
 */
function flagOf(key) {
  return (answer) => {
    const value = answer[key];
    return typeof value === "boolean" ? value : undefined;
  };
}

/**
 * @param {unknown} value
 * @param {string} name
 */
function text(value, name) {
  if (typeof value !== "string") throw new TypeError(`${name} must be a string`);
  return value;
}

/**
 * @param {number | undefined} value
 * @param {number} fallback
 * @param {string} name
 */
function positive(value, fallback, name) {
  if (value === undefined) return fallback;
  if (!Number.isFinite(value) || value <= 0) throw new TypeError(`createClient: ${name} must be a positive number`);
  return value;
}
