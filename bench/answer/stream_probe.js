// The stream benchmark's eyes inside the page; not part of the program. The
// harness (stream_runner.cpp) adds it at document start, after the page
// bridge, and hands every native message (or batch of them) to the page
// through window.__kivoBench.arrive()/leave() around the program's own
// delivery.
//
// It measures, with the page's code untouched:
//  - page update: for each frame that paints a change of the answer, the
//    page's task time since the previous such frame, or since the first
//    delta for the first one (deliveries, renders, effects), plus that
//    frame's rendering update (animation-frame callbacks, style, layout,
//    paint); what the page did before the answer began (its start, the
//    question) is not an update of the answer;
//  - lag: for each delta that carries Han characters, from the moment the
//    harness sent it (wall clock, so that waiting in the page's queue counts)
//    to the end of the first frame that paints them (the answer's painted Han
//    characters are counted from the DOM as it changes);
//  - input: when the page gets to handle each wheel step and mouse press
//    (wall clock, matched by the harness with the time it sent them).
// The end of a frame's paint is the start of the first task after it: the
// probe's own message, posted during the frame, or any earlier page task.
(() => {
  const handler = window.webkit.messageHandlers.kivoBench;
  const post = (message) => handler.postMessage(JSON.stringify(message));
  const now = () => performance.now();
  const wall = () => performance.timeOrigin + performance.now();
  const originalRaf = window.requestAnimationFrame.bind(window);
  const originalSetTimeout = window.setTimeout.bind(window);
  const originalSetInterval = window.setInterval.bind(window);
  const onmessage = Object.getOwnPropertyDescriptor(
    MessagePort.prototype,
    "onmessage",
  );

  const frames = []; // [paint end, page update ms, Han characters painted]
  const lags = [];
  const inputs = []; // [kind, wall clock ms]
  let busy = 0;
  let depth = 0;
  let taskStart = 0;
  let inFrame = false;
  let frameStart = 0;
  let pendingPaint = false;
  let probeAsked = false;
  let shown = 0;
  let arrived = 0;
  const waiting = []; // [sent, Han characters the answer holds once this delta is shown]
  let waitingHead = 0;
  let streaming = false;
  let done = false;
  let completed = false;
  let lastRect = "";

  const { port1, port2 } = new MessageChannel();
  port1.onmessage = () => {
    if (inFrame) frameEnds(now());
  };

  function frameBegins() {
    if (inFrame) return;
    inFrame = true;
    frameStart = now();
  }

  function reportRect() {
    const transcript = document.querySelector(".chat-transcript");
    if (!transcript) return;
    const r = transcript.getBoundingClientRect();
    const rect = [r.x, r.y, r.width, r.height].map(Math.round);
    const text = rect.join(",");
    if (text === lastRect) return;
    lastRect = text;
    post({ type: "rect", rect });
  }

  function frameEnds(t) {
    inFrame = false;
    if (!pendingPaint) return;
    pendingPaint = false;
    frames.push([t, busy + (t - frameStart), shown]);
    busy = 0;
    while (waitingHead < waiting.length && waiting[waitingHead][1] <= shown) {
      lags.push(performance.timeOrigin + t - waiting[waitingHead][0]);
      waitingHead++;
    }
    reportRect();
    maybeComplete();
  }

  // The answer ends on Han characters, so the whole answer is on the screen
  // once the last delta's are.
  function maybeComplete() {
    if (done && !completed && waitingHead === waiting.length) {
      completed = true;
      post({ type: "complete", frames, lags, inputs, shown });
    }
  }

  function enter() {
    if (depth++ > 0) return;
    const t = now();
    if (inFrame) frameEnds(t);
    taskStart = t;
  }

  function leave() {
    if (--depth === 0) busy += now() - taskStart;
  }

  const wrapTask = (fn) =>
    function (...args) {
      enter();
      try {
        return fn.apply(this, args);
      } finally {
        leave();
      }
    };

  window.setTimeout = (fn, ...rest) =>
    originalSetTimeout(typeof fn === "function" ? wrapTask(fn) : fn, ...rest);
  window.setInterval = (fn, ...rest) =>
    originalSetInterval(typeof fn === "function" ? wrapTask(fn) : fn, ...rest);
  Object.defineProperty(MessagePort.prototype, "onmessage", {
    configurable: true,
    enumerable: onmessage.enumerable,
    get() {
      return onmessage.get.call(this);
    },
    set(fn) {
      onmessage.set.call(this, typeof fn === "function" ? wrapTask(fn) : fn);
    },
  });
  // Everything that runs in a frame's callbacks, and the microtasks after
  // them, is painted by that frame.
  window.requestAnimationFrame = (callback) =>
    originalRaf((timestamp) => {
      frameBegins();
      callback(timestamp);
    });

  function answerChanged() {
    if (!streaming) return;
    if (inFrame) {
      if (!pendingPaint) {
        pendingPaint = true;
        port2.postMessage(0);
      }
    } else if (!probeAsked) {
      probeAsked = true;
      originalRaf(() => {
        probeAsked = false;
        frameBegins();
        if (!pendingPaint) {
          pendingPaint = true;
          port2.postMessage(0);
        }
      });
    }
  }

  // Han characters of the answer's text nodes, kept up to date from the
  // mutations alone, so that looking costs what changed, not the answer.
  const han = (text) => {
    let n = 0;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c >= 0x3400 && c <= 0x9fff) n++;
    }
    return n;
  };
  const counted = new Map();
  const answerOf = (node) => {
    const element = node.nodeType === 1 ? node : node.parentElement;
    return element ? element.closest(".assistant-markdown") : null;
  };
  const textsOf = (node, out) => {
    if (node.nodeType === 3) {
      out.push(node);
      return;
    }
    if (node.nodeType !== 1) return;
    const walker = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) out.push(t);
  };
  const holdsAnswer = (node) =>
    node.nodeType === 1 &&
    (node.matches(".assistant-markdown") ||
      node.querySelector(".assistant-markdown") !== null);
  const touchesAnswer = (record) =>
    answerOf(record.target) !== null ||
    [...record.addedNodes].some(holdsAnswer) ||
    [...record.removedNodes].some(holdsAnswer);
  const observer = new MutationObserver((records) => {
    const texts = [];
    let changed = false;
    for (const record of records) {
      if (record.type === "characterData") {
        texts.push(record.target);
      } else {
        for (const node of record.addedNodes) textsOf(node, texts);
        for (const node of record.removedNodes) textsOf(node, texts);
      }
      if (!changed) changed = touchesAnswer(record);
    }
    for (const text of texts) {
      const value = text.isConnected && answerOf(text) ? han(text.data) : 0;
      const before = counted.get(text) || 0;
      if (value === before) continue;
      if (value === 0) counted.delete(text);
      else counted.set(text, value);
      shown += value - before;
      changed = true;
    }
    if (changed) answerChanged();
  });
  observer.observe(document, {
    subtree: true,
    childList: true,
    characterData: true,
  });

  const seen = (kind) => () => {
    if (inFrame) frameEnds(now());
    inputs.push([kind, wall()]);
  };
  window.addEventListener("wheel", seen("wheel"), {
    capture: true,
    passive: true,
  });
  window.addEventListener("mousedown", seen("click"), { capture: true });

  // The harness types the question once the panel has focused its input.
  const ready = () => {
    const active = document.activeElement;
    if (active && active.getAttribute("aria-label") === "向 AI 提问")
      post({ type: "ready" });
    else originalSetTimeout(ready, 50);
  };
  originalSetTimeout(ready, 50);

  window.__kivoBench = {
    // marks: for each message a hand-over holds, [index, hanCount, sent]:
    // index the delta's number, or -1 for the message that ends the answer
    // (others: -2); hanCount the Han characters the delta carries; sent when
    // the harness's stand-in cloud gave it to the native side (wall clock, ms),
    // so that a delta's wait for its hand-over counts in its lag.
    arrive(marks) {
      for (const [index] of marks) {
        if (index >= 0 && !streaming) {
          streaming = true;
          busy = 0;
        }
      }
      enter();
      for (const [index, hanCount, sent] of marks) {
        if (index >= 0) {
          arrived += hanCount;
          if (hanCount > 0) waiting.push([sent, arrived]);
        } else if (index === -1) {
          done = true;
        }
      }
      if (done) maybeComplete();
    },
    leave,
  };
})();
