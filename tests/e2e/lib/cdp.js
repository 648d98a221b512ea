// A minimal DevTools-protocol client over one page target (raw CDP: the web
// engine's DevTools endpoint lacks the browser-context methods that
// automation libraries expect).
//
// A call never outlives the connection: one made once it is closing or
// closed fails at once, and every call still waiting for its answer fails
// when the connection goes (the program ended, or the test closed it).
// `ws` itself would leave such a call waiting for ever: its `send` on a
// closed socket neither throws nor calls back.
import WebSocket from "ws";

// The error of a call that can never be answered: the connection is gone.
// Waits that retry a failing probe give up at once on it.
export class ConnectionClosed extends Error {
  constructor(method, why) {
    super(`${method}: the DevTools connection ${why}`);
    this.name = "ConnectionClosed";
  }
}

export class Cdp {
  constructor(socket) {
    this.socket = socket;
    this.nextId = 1;
    this.pending = new Map();
    this.handlers = new Set();
    // Why no call can be answered any more; null while the connection is open.
    this.closed = null;
    socket.on("message", (data) => {
      const message = JSON.parse(data.toString());
      if (message.id !== undefined) {
        const call = this.pending.get(message.id);
        if (!call) return;
        this.pending.delete(message.id);
        if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
        else call.resolve(message.result);
      } else {
        for (const handler of this.handlers) handler(message);
      }
    });
    // An error (a reset connection) is followed by "close"; without a
    // listener it would end the test process instead.
    socket.on("error", (e) => this.#end(`failed (${e.message})`));
    socket.on("close", (code) => this.#end(`closed (code ${code})`));
  }

  static async connect(url) {
    const socket = new WebSocket(url, { perMessageDeflate: false });
    await new Promise((resolve, reject) => {
      socket.once("open", resolve);
      socket.once("error", reject);
    });
    return new Cdp(socket);
  }

  #end(why) {
    this.closed ??= why;
    for (const call of this.pending.values()) call.reject(new ConnectionClosed(call.method, this.closed));
    this.pending.clear();
  }

  send(method, params = {}) {
    if (this.closed || this.socket.readyState !== WebSocket.OPEN) {
      return Promise.reject(new ConnectionClosed(method, this.closed ?? "is closing"));
    }
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.socket.send(JSON.stringify({ id, method, params }), (e) => {
        if (!e || !this.pending.has(id)) return;
        this.pending.delete(id);
        reject(new ConnectionClosed(method, `failed to send (${e.message})`));
      });
    });
  }

  // Evaluates an expression in the page (awaiting a promise) and gives its
  // value; a thrown exception becomes a rejected promise here.
  async evaluate(expression) {
    const result = await this.send("Runtime.evaluate", {
      expression,
      awaitPromise: true,
      returnByValue: true,
    });
    if (result.exceptionDetails) {
      const details = result.exceptionDetails;
      throw new Error(`page exception: ${details.exception?.description ?? details.text}`);
    }
    return result.result.value;
  }

  // Calls still waiting fail now: the closing handshake with a program that
  // no longer answers can take half a minute.
  close() {
    this.#end("was closed by the test");
    this.socket.close();
  }
}
