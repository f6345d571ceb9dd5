// Types of the ostrel web client (index.js). See README.md beside this file.

/** The port the agent listens on unless its user configured another: 42950. */
export declare const DEFAULT_PORT: number;
/** The time limit of every call but `openUrl`, in milliseconds: 3000. */
export declare const DEFAULT_TIMEOUT_MS: number;
/** The time limit of `openUrl`, which waits for the system's opener, in milliseconds: 10000. */
export declare const DEFAULT_OPEN_URL_TIMEOUT_MS: number;

export interface ClientOptions {
  /**
   * The agent's port (default 42950). The client calls http://127.0.0.1:<port> and, when nothing
   * answers there, http://localhost:<port>. Not together with `baseUrl`.
   */
  port?: number;
  /**
   * One exact address to call instead, e.g. "http://127.0.0.1:42950" (no query, no fragment; a
   * path is kept as a prefix). No other name is tried. Not together with `port`.
   */
  baseUrl?: string;
  /** Time limit of every call but `openUrl`, in milliseconds, the whole answer included. */
  timeoutMs?: number;
  /** Time limit of `openUrl`, in milliseconds. */
  openUrlTimeoutMs?: number;
}

/** What `/health-check` answers. */
export interface Health {
  /** True when the agent knows its version (always, for a normal build). */
  healthy: boolean;
  /** The agent's version, e.g. "0.0.9"; "0.0.0" when it has none. */
  currentVersion: string;
  /** Whether the agent is registered to start at login. */
  autostartEnabled: boolean;
}

/** What `detect()` found, told apart by `state`. `baseUrl` is the address the finding is for. */
export type Detection =
  | {
      /** The agent answered. */
      state: "running";
      baseUrl: string;
      version: string;
      healthy: boolean;
      autostartEnabled: boolean;
    }
  | {
      /**
       * The agent answered 403 and did nothing: its user's `allowed_origins` does not list this
       * page's origin, or the agent on this port belongs to another user of the computer (the
       * answer is the same for both).
       */
      state: "refused";
      baseUrl: string;
      /** The agent's own text, e.g. "403 Forbidden (/health-check)". */
      reason: string;
    }
  | {
      /**
       * The browser stopped the request: the user denied this site local network access (Chrome
       * and Edge), so the page cannot tell whether the agent runs.
       */
      state: "blocked";
      baseUrl: string;
    }
  | {
      /**
       * Nothing answered that this page may read: no agent listens on the port (or the browser
       * hid why, see `mixedContent`).
       */
      state: "not-running";
      baseUrl: string;
      /**
       * The page is https and the agent's address http. Browsers that follow the W3C rules let
       * such a page reach 127.0.0.1 and localhost; Safari has blocked it without telling the page,
       * so there "not running" may also mean "blocked".
       */
      mixedContent: boolean;
    }
  | {
      /** Something accepted the connection but did not answer within the time limit. */
      state: "timed-out";
      baseUrl: string;
    }
  | {
      /** Something answered that is not the agent (another program on the port). */
      state: "unexpected-answer";
      baseUrl: string;
      status: number;
      /** The start of what it answered. */
      body: string;
    };

export type DetectionState = Detection["state"];

/** Why a call failed; the same names as the states of `detect()`. */
export type AgentErrorKind = Exclude<DetectionState, "running">;

/** A call that got no answer of the agent to use. A `false` answer is never an error. */
export declare class AgentError extends Error {
  constructor(
    kind: AgentErrorKind,
    message: string,
    details: {
      url: string;
      status?: number | undefined;
      body?: string | undefined;
      mixedContent?: boolean | undefined;
      cause?: unknown;
    },
  );
  readonly name: "AgentError";
  kind: AgentErrorKind;
  /** The URL called. */
  url: string;
  /** The HTTP status, when something answered. */
  status: number | undefined;
  /** The answer's text (the start of it, unless the agent refused), when something answered. */
  body: string | undefined;
  /** For "not-running": the page is https and the call http (see `Detection`). */
  mixedContent: boolean;
}

export interface Client {
  /** The address in use: the one that answered last, else the first one to try. */
  readonly baseUrl: string;
  /** Finds out whether the agent runs and can be used from this page. Never rejects. */
  detect(): Promise<Detection>;
  /** `/health-check`. */
  healthCheck(): Promise<Health>;
  /** `/can-open`: whether the desktop application can be opened for the user. */
  canOpen(userId: string): Promise<boolean>;
  /**
   * `/open-url`: opens `<protocol>://<path>` in the desktop application for the user; true once
   * the opener ran successfully. Sent once, to `baseUrl`: never repeated on another address.
   */
  openUrl(userId: string, path: string): Promise<boolean>;
  /** `/enable-autostart` or `/disable-autostart`: true when the change was made. */
  setAutostart(on: boolean): Promise<boolean>;
  /** `/shutdown`: the agent stops; it answers true. */
  shutdown(): Promise<boolean>;
}

/** A client; throws a TypeError for options out of range. */
export declare function createClient(options?: ClientOptions): Client;

export type LoopbackPermission = PermissionState | "unsupported";

/**
 * The state of the browser's permission to reach services on this computer (Chrome's and Edge's
 * Local Network Access): "prompt" means the first call may show the user a question, so make it
 * from a click; "unsupported" where the browser has no such permission.
 */
export declare function loopbackPermission(): Promise<LoopbackPermission>;
