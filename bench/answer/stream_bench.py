#!/usr/bin/env python3
"""A streamed answer in the action panel, as a person meets it (a benchmark, not a test).

Streams answers of 4, 16, 32 and 64 KB (UTF-8 bytes) into the BUILT page's action panel
in the program's engine (WebKitGTK, software painting, the web process without its JIT)
under a private Xvfb, in deltas of 20 bytes at 50 per second, while real X input (XTest:
a wheel step and a mouse press, alternating, every 500 ms) goes to the transcript. Each
answer is a made-up but realistic one: Chinese prose with bold, code and links, lists
with nested items and tasks, a GFM table, fenced code, a quotation, numbered steps
(--shape list, table, code, paragraph or quote: one numbered list, one table, one fenced
code block, one paragraph with inline code, bold and links, or that paragraph in a block
quote, that grows for the whole answer; several shapes may be given, comma-separated).

For every page and answer it prints:
  * page update, median and p95: for each frame that paints a change of the answer, the
    page's work for it (its tasks since the previous such frame, or since the first delta,
    and the frame's own callbacks, layout and paint);
  * lag, median / p95 / max, and how many deltas waited over 100 ms: from the moment a
    delta was sent to the page to the end of the first frame that paints its text (deltas
    that carry Han characters);
  * input wait, median and p95, and how many waited over 100 ms: from the moment the X
    event was sent to the moment the page handled it;
  * the web process's CPU time from the first delta until the whole answer was painted,
    that span's wall-clock time, and the one as a share of the other; the frames that
    painted a change of the answer, and that CPU time per such frame;
  * the web process's CPU time from its start until then: the page's start, whatever it
    does before the question (warming its renderer), and the answer.

The harness is kivo-bench-answer-stream (stream_runner.cpp), a window set up as the
program's action panel, loading the built page with the program's own bridge object; it
answers the page's calls itself instead of the cloud, so what is measured is the page and
the engine, not the network; it hands each delta over at once, as the program does
(--pace-ms tries fewer hand-overs: the native side holding a stream's messages that come
sooner than that after its last hand-over, and handing them over together then). The
in-page probe (stream_probe.js) only watches.

Several pages can be measured in one run, interleaved (for each round and answer, every
page in turn, the order rotating), e.g. a page built from an earlier commit beside the
current one; the machine's load average is printed at the start and the end.

Usage:
  bench/answer/stream_bench.py [--runner build/release/bench/answer/kivo-bench-answer-stream]
      [--page LABEL=DIR]... (default: page=web/dist) [--sizes 4,16,32[,64]] [--rounds 1]
      [--shape mixed,list,table,code,paragraph,quote] [--delta-bytes 20] [--rate 50]
      [--input-every-ms 500] [--wait-s 120] [--pace-ms 0,40,...]
      [--keep-answers DIR]
      [--answer FILE]... (stream these texts instead of the made-up answers; each must end
      with Han characters, whose painting shows that all of it is on the screen)
Build the runner first (cmake --build --preset release --target kivo-bench-answer-stream)
and the page (npm run build in web/). Needs Xvfb. Standard library only.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

ENDING = "\n\n以上就是全部内容，希望这些说明对你有帮助"


def section(n):
    """The blocks of one part of an answer, about 2 KB in all, varied by its number."""
    rows = "".join(
        f"| `param_{n}_{i}` | {'string' if i % 2 else 'number'} | 第{i}个参数的说明，默认值为 {i * 10} |\n"
        for i in range(1, 7))
    code = "".join(
        f"    # 第{i}步：处理输入的数据\n    value = transform(value, step={i})\n"
        for i in range(1, 6))
    return [
        f"## {n}. 配置文件的读取与校验\n\n",
        f"在这一部分中，我们先看**配置文件**是如何被读取的。程序启动时会调用 `load_config()`，"
        f"它从用户目录中读取 `settings.json`，详见[官方文档](https://example.com/docs/{n})。"
        f"If the file is missing, the defaults are used instead.\n"
        f"读取完成后，每个字段都会被*逐一校验*，不合法的值会被替换为默认值，"
        f"并在日志中记录一条警告。\n\n",
        "需要注意的要点如下：\n\n",
        f"- **路径**：配置文件位于 `~/.config/app/` 下，第{n}节中的例子沿用这个位置\n"
        f"- **编码**：文件必须是 UTF-8 编码，否则读取会失败\n"
        f"  - 带有 BOM 的文件也可以被正确识别\n"
        f"  - 更多说明见 https://example.org/encoding/{n}\n"
        f"- [x] 已经支持热重载\n"
        f"- [ ] 尚未支持远程配置\n\n",
        "各参数的含义见下表：\n\n",
        f"| 参数 | 类型 | 说明 |\n|---|---|---|\n{rows}\n",
        "下面是一段示例代码：\n\n",
        f"```python\ndef load_config(path):\n    \"\"\"读取并校验配置文件\"\"\"\n"
        f"    value = read(path)\n{code}    return value\n```\n\n",
        "> 提示：修改配置后无需重启，程序会在几秒内自动应用新的设置。\n\n",
        "具体步骤：\n\n",
        "1. 打开设置窗口，找到“高级”选项卡\n"
        "2. 修改需要调整的参数，然后点击“保存”\n"
        "3. 观察日志输出，确认新的配置已经生效\n\n",
        f"~~旧版本的手动重启方式~~已经不再需要了。第{n}节到此结束。\n\n",
    ]


def long_list(n):
    """One numbered list that grows for the whole answer: an item with a note each."""
    return [f"{n}. **第{n}步**：打开设置窗口，找到第{n}个选项，按照提示修改参数，然后保存。\n"
            f"    - 注意：修改后需要等待几秒\n"]


def long_table(n):
    """One table that grows for the whole answer, a row at a time."""
    head = "下面是全部参数：\n\n| 参数 | 类型 | 说明 |\n|---|---|---|\n" if n == 1 else ""
    return [head + f"| `param_{n}` | {'string' if n % 2 else 'number'} | "
                   f"第{n}个参数的说明，默认值为 {n * 10}，可以在设置窗口中修改 |\n"]


def long_code(n):
    """One fenced code block that grows for the whole answer, a few lines at a time (every
    line carries Han text in its comment, so that its lag is measured)."""
    head = "下面是改写后的完整代码：\n\n```python\n" if n == 1 else ""
    return [head + f"def step_{n}(value, options):\n"
                   f"    # 第{n}步：检查输入，然后按照设置转换数据\n"
                   f"    if value is None:\n"
                   f"        raise ValueError(\"第{n}步没有输入\")\n"
                   f"    return transform(value, step={n}, scale=options.get('scale', {n}))\n\n"]


def long_paragraph(n):
    """One paragraph that grows for the whole answer, a sentence at a time, with inline
    code, bold and links in each."""
    return [f"第{n}句说明：程序启动时调用 `load_config_{n}()` 读取**第{n}个配置项**，"
            f"详见[配置文档的第{n}节](https://example.com/docs/{n})，"
            f"and the value is checked before it is used; 不合法的值会被替换为默认值。"]


def long_quote(n):
    """One quoted paragraph that grows for the whole answer: the long paragraph's sentences
    on one line of a block quote (a quoted passage of a translation)."""
    return [("> " if n == 1 else "") + long_paragraph(n)[0]]


SHAPES = {"mixed": section, "list": long_list, "table": long_table, "code": long_code,
          "paragraph": long_paragraph, "quote": long_quote}
# What ends a shape's one growing block before the answer's end.
CLOSINGS = {"code": "```\n"}
# The sizes measured when none are given: the mixed answer up to 64 KB, the others to 32.
DEFAULT_SIZES = {"mixed": "4,16,32,64"}

FILLER = "这是一段补充说明文字，用来把回答的长度补足到需要的大小。"


def make_answer(size, shape="mixed"):
    """Whole blocks of the shape's parts in turn, then filler, up to `size` bytes."""
    parts = []
    used = 0  # the parts' bytes, counted as they are added: a 2 MB answer is made at once
    closing = CLOSINGS.get(shape, "")
    end_bytes = len((closing + ENDING).encode())
    n = 1
    while True:
        for block in SHAPES[shape](n):
            block_bytes = len(block.encode())
            if used + block_bytes + end_bytes > size:
                # A list, table, code block or paragraph ends where it is; filler would
                # join its last part.
                if shape != "mixed":
                    return "".join(parts) + closing + ENDING
                filler_bytes = len(FILLER.encode())
                ending_bytes = len(ENDING.encode())
                while used + filler_bytes + ending_bytes <= size:
                    parts.append(FILLER)
                    used += filler_bytes
                return "".join(parts) + ENDING
            parts.append(block)
            used += block_bytes
        n += 1


def start_xvfb(env):
    """A private X server; servers started at the same moment by others can race for a
    display number, so one that lost the race is replaced."""
    for _ in range(5):
        read_fd, write_fd = os.pipe()
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1024x768x24", "-nolisten",
             "tcp", "-noreset"], pass_fds=[write_fd], stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL)
        os.close(write_fd)
        number = os.read(read_fd, 16).decode().strip()
        os.close(read_fd)
        if number and server.poll() is None:
            env["DISPLAY"] = ":" + number
            return server
        server.terminate()
        server.wait()
    raise RuntimeError("no X server")


def percentile(values, p):
    if not values:
        return float("nan")
    ordered = sorted(values)
    rank = max(1, -(-len(ordered) * p // 100))  # nearest rank
    return ordered[int(rank) - 1]


def input_waits(sent, seen, complete_wall):
    """Waits of the events sent, matched by kind and order with those the page handled;
    one the page had not handled by the end counts until the end (a lower bound)."""
    waits = []
    for kind in ("wheel", "click"):
        out = [t for k, t in sent if k == kind]
        got = [t for k, t in seen if k == kind]
        for i, t in enumerate(out):
            waits.append((got[i] if i < len(got) else complete_wall) - t)
    return waits


class NoDisplay(Exception):
    """The runner could not open the display it was given."""


def run_once(args, env, page, pace, answer_path):
    command = [args.runner, "--page", page] + (["--pace-ms", pace] if pace else []) + [
               "--answer", answer_path, "--probe",
               os.path.join(HERE, "stream_probe.js"), "--delta-bytes", str(args.delta_bytes),
               "--rate", str(args.rate), "--input-every-ms", str(args.input_every_ms),
               "--wait-s", str(args.wait_s)]
    result = subprocess.run(command, env=env, capture_output=True, text=True)
    lines = [line for line in result.stdout.splitlines() if line.startswith("{")]
    if result.returncode != 0 and result.stderr.strip().endswith("no display"):
        raise NoDisplay()
    if result.returncode != 0 or not lines:
        raise RuntimeError("runner failed (%d): %s" % (result.returncode, result.stderr[-2000:]))
    return json.loads(lines[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runner",
                        default=os.path.join(ROOT, "build/release/bench/answer/"
                                             "kivo-bench-answer-stream"))
    parser.add_argument("--page", action="append", default=[],
                        help="LABEL=DIR of a built page (repeatable)")
    parser.add_argument("--sizes", help="answer sizes in KB (default: 4,16,32,64 for the "
                        "mixed answer, 4,16,32 for the others)")
    parser.add_argument("--shape", default="mixed",
                        help="the made-up answers, comma-separated: sections of every kind of "
                             "block (mixed), one long numbered list, table, fenced code block, "
                             "paragraph or quoted paragraph (list, table, code, paragraph, "
                             "quote)")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--delta-bytes", type=int, default=20)
    parser.add_argument("--rate", type=float, default=50)
    parser.add_argument("--input-every-ms", type=int, default=500)
    parser.add_argument("--wait-s", type=int, default=120,
                        help="how long an answer may take to show after its last delta")
    parser.add_argument("--pace-ms",
                        help="the least time between two hand-overs of a stream's messages, "
                             "comma-separated to compare several (each measured with every "
                             "page, interleaved; 0, the default: every message at once, as "
                             "the program hands them over)")
    parser.add_argument("--keep-answers", help="write the made-up answers into this folder")
    parser.add_argument("--answer", action="append", default=[],
                        help="a text file to stream instead of the made-up answers (repeatable)")
    args = parser.parse_args()
    shapes = args.shape.split(",")
    for shape in shapes:
        if shape not in SHAPES:
            parser.error("--shape takes %s" % ", ".join(sorted(SHAPES)))
    pages = []
    for spec in args.page or ["page=" + os.path.join(ROOT, "web/dist")]:
        label, _, folder = spec.partition("=")
        if not folder:
            parser.error("--page takes LABEL=DIR")
        pages.append((label, os.path.abspath(folder)))
    if args.pace_ms:
        paces = args.pace_ms.split(",")
        for pace in paces:
            try:
                float(pace)
            except ValueError:
                parser.error("--pace-ms takes numbers")
        pages = [(label if len(paces) == 1 else "%s, pace %s ms" % (label, pace), folder, pace)
                 for label, folder in pages for pace in paces]
    else:
        pages = [(label, folder, None) for label, folder in pages]
    if not os.access(args.runner, os.X_OK):
        sys.exit("build %s first" % args.runner)

    # (label, file) of each answer: the made-up ones by size, or the files given.
    env = dict(os.environ)
    work = tempfile.mkdtemp(prefix="kivo-answer-stream-")
    answers = []
    for path in args.answer:
        answers.append(("%s, %.0f KB" % (os.path.basename(path), os.path.getsize(path) / 1024),
                        os.path.abspath(path)))
    for shape in shapes if not args.answer else []:
        sizes = args.sizes or DEFAULT_SIZES.get(shape, "4,16,32")
        for size in [int(s) for s in sizes.split(",")]:
            folder = args.keep_answers or work
            os.makedirs(folder, exist_ok=True)
            path = os.path.join(folder, "answer-%s-%dk.md" % (shape, size))
            with open(path, "w") as f:
                f.write(make_answer(size * 1024, shape))
            answers.append(("%d KB %s" % (size, shape), path))

    print("load average at the start: %.1f %.1f %.1f on %d cores"
          % (*os.getloadavg(), os.cpu_count()), flush=True)
    server = start_xvfb(env)
    results = {}
    try:
        for round_number in range(args.rounds):
            for answer, path in answers:
                order = pages[round_number % len(pages):] + pages[:round_number % len(pages)]
                for label, folder, pace in order:
                    for attempt in range(3):
                        try:
                            run = run_once(args, env, folder, pace, path)
                            break
                        except NoDisplay:
                            # Another program took the display's number from under
                            # the server; a new server gets a new one.
                            server.terminate()
                            server.wait()
                            server = start_xvfb(env)
                    else:
                        raise RuntimeError("no X server the runner could open")
                    run["load"] = os.getloadavg()[0]
                    results.setdefault((label, answer), []).append(run)
                    print("  round %d, %s, %s: %d frames, CPU %.1f s, load %.1f"
                          % (round_number + 1, label, answer, len(run["probe"]["frames"]),
                             run["cpu_ms"] / 1000, os.getloadavg()[0]), flush=True)
    finally:
        server.terminate()
        server.wait()
        shutil.rmtree(work, ignore_errors=True)
    print("load average at the end: %.1f %.1f %.1f" % os.getloadavg())

    print()
    print("| page | answer | page update median / p95 | lag median / p95 / max | "
          "lags over 100 ms | input wait median / p95 | waits over 100 ms | "
          "web process CPU: answer / panel | all shown after | CPU / streaming time | "
          "frames, CPU per frame | load |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for answer, _ in answers:
        for label, _, _ in pages:
            runs = results[(label, answer)]
            updates = [f[1] for r in runs for f in r["probe"]["frames"]]
            lags = [lag for r in runs for lag in r["probe"]["lags"]]
            waits = [w for r in runs
                     for w in input_waits(r["sent"], r["probe"]["inputs"],
                                          r["complete_wall"])]
            cpu = statistics.mean(r["cpu_ms"] for r in runs) / 1000
            panel_cpu = statistics.mean(r["panel_cpu_ms"] for r in runs) / 1000
            shown = statistics.mean(r["shown_ms"] for r in runs) / 1000
            share = statistics.mean(r["cpu_ms"] / r["shown_ms"] for r in runs)
            load = statistics.mean(r["load"] for r in runs)
            frames = statistics.mean(len(r["probe"]["frames"]) for r in runs)
            per_frame = statistics.mean(r["cpu_ms"] / max(1, len(r["probe"]["frames"]))
                                        for r in runs)
            over = sum(1 for w in waits if w > 100)
            late = sum(1 for lag in lags if lag > 100)
            print("| %s | %s | %.0f / %.0f ms | %.0f / %.0f / %.0f ms | %d of %d | "
                  "%.0f / %.0f ms | %d of %d | %.2f / %.2f s | %.1f s | %.0f %% | %.0f, %.0f ms | %.1f |"
                  % (label, answer, statistics.median(updates), percentile(updates, 95),
                     statistics.median(lags), percentile(lags, 95), max(lags), late, len(lags),
                     statistics.median(waits) if waits else float("nan"),
                     percentile(waits, 95), over, len(waits), cpu, panel_cpu, shown,
                     share * 100, frames, per_frame, load))


if __name__ == "__main__":
    main()
