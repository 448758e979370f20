#!/usr/bin/env python3
"""Reference extractive summariser (TF-IDF cosine similarities, principal eigenvector and
TextRank, averaged) written with numpy, and a generator of English and Vietnamese test texts.

  summary_reference.py generate --lang en|vi --sentences N --seed S
      prints the generated text as one JSON string
  summary_reference.py summarize --max M [--repeat R]
      reads a JSON string (the text) on stdin, prints {"summary": ..., "seconds": ...}
"""
import argparse
import json
import math
import random
import sys
import time
import unicodedata

import numpy as np

WHITE_SPACE = set([0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028, 0x2029,
                   0x202F, 0x205F, 0x3000] + list(range(0x2000, 0x200B)))


def trim(s):
    b, e = 0, len(s)
    while b < e and ord(s[b]) in WHITE_SPACE:
        b += 1
    while e > b and ord(s[e - 1]) in WHITE_SPACE:
        e -= 1
    return s[b:e]


def is_alnum(c):
    cat = unicodedata.category(c)
    return cat[0] == "L" or cat in ("Nd", "Nl", "No")


def split_sentences(text):
    out, buf = [], []
    for c in text:
        buf.append(c)
        if c in ".!?\n":
            piece = trim("".join(buf))
            if len(piece.encode("utf-8")) >= 12:
                out.append(piece)
            buf = []
    if buf:
        piece = trim("".join(buf))
        if len(piece.encode("utf-8")) >= 12:
            out.append(piece)
    return out


def tokens(sentence):
    words, cur = [], []
    for c in sentence + " ":
        if is_alnum(c):
            cur.append(c)
        else:
            if len(cur) >= 2:
                words.append("".join(cur).lower())
            cur = []
    return words


def summarize(text, max_chars):
    if max_chars == 0:
        return ""
    sents = split_sentences(text)
    n = len(sents)
    if n < 2:
        return trim(text)[:max_chars]
    toks = [tokens(s) for s in sents]
    vocab = {}
    for t in toks:
        for w in t:
            vocab.setdefault(w, len(vocab))
    tf = np.zeros((n, max(len(vocab), 1)))
    for i, t in enumerate(toks):
        for w in t:
            tf[i, vocab[w]] += 1
    df = (tf > 0).sum(axis=0)
    idf = np.log((n + 1) / (df + 1)) + 1
    lengths = np.array([max(len(t), 1) for t in toks], dtype=float)
    w = (tf / lengths[:, None]) * idf[None, :]
    norms = np.sqrt((w * w).sum(axis=1))
    denom = np.outer(norms, norms)
    dots = w @ w.T
    sim = np.where(denom > 1e-12, dots / np.where(denom > 1e-12, denom, 1), 0.0)

    v = np.full(n, 1 / math.sqrt(n))
    for _ in range(40):
        nxt = sim @ v
        nn = math.sqrt(float(nxt @ nxt))
        if nn < 1e-12:
            break
        v = nxt / nn
    a = np.abs(v)
    m = a.max()
    lsa = np.zeros(n) if m <= 1e-12 else a / m

    wz = sim.copy()
    np.fill_diagonal(wz, 0.0)
    out = wz.sum(axis=1)
    r = np.full(n, 1 / n)
    base = (1 - 0.85) / n
    safe = np.where(out > 1e-12, out, 1)
    for _ in range(40):
        share = np.where(out > 1e-12, 0.85 / safe * r, 0.0)
        r = base + wz @ share
    m = r.max()
    tr = np.zeros(n) if m <= 1e-12 else r / m
    score = 0.5 * lsa + 0.5 * tr

    order = sorted(range(n), key=lambda i: -score[i])  # stable
    chosen, used = set(), 0
    for i in order:
        cost = len(sents[i]) + 1
        if used + cost <= max_chars:
            chosen.add(i)
            used += cost
            if used == max_chars:
                break
    if not chosen:
        chosen.add(order[0])
    return " ".join(sents[i] for i in sorted(chosen))[:max_chars]


EN = ("the agent reads files and writes patches while the model plans each step of the task "
      "carefully build test server request answer gateway history summary editor cursor line "
      "token window buffer search index memory workspace project commit branch merge review "
      "compile link run debug trace error warning value number string list table graph node "
      "edge path folder terminal shell process signal timer event queue thread lock socket").split()
VI = ("người dùng mở tệp trong thư mục dự án và trình soạn thảo hiển thị nội dung với màu sắc rõ "
      "ràng công cụ tìm kiếm đọc từng dòng của văn bản rồi trả lời câu hỏi về mã nguồn hôm nay "
      "trời mưa to nên chúng tôi ở nhà viết chương trình kiểm thử máy chủ phản hồi nhanh Đường "
      "Việt Nam Hà Nội Sài Gòn học sinh giáo viên bài tập lớn nhỏ đẹp xấu").split()


def generate(lang, count, seed):
    rng = random.Random(seed)
    words = EN if lang == "en" else VI
    seen, parts = set(), []
    while len(parts) < count:
        k = rng.randint(5, 16)
        s = " ".join(rng.choice(words) for _ in range(k))
        s = s[0].upper() + s[1:] + rng.choice([".", ".", "!", "?"])
        if s in seen:
            continue
        seen.add(s)
        parts.append(s)
    text = ""
    for i, s in enumerate(parts):
        text += s + rng.choice([" ", " ", "\n", "  "]) if i + 1 < len(parts) else s
    return text


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="cmd", required=True)
    g = sub.add_parser("generate")
    g.add_argument("--lang", default="en")
    g.add_argument("--sentences", type=int, default=50)
    g.add_argument("--seed", type=int, default=1)
    s = sub.add_parser("summarize")
    s.add_argument("--max", type=int, required=True)
    s.add_argument("--repeat", type=int, default=1)
    args = p.parse_args()
    if args.cmd == "generate":
        print(json.dumps(generate(args.lang, args.sentences, args.seed)))
        return
    text = json.loads(sys.stdin.read())
    start = time.perf_counter()
    for _ in range(args.repeat):
        result = summarize(text, args.max)
    seconds = (time.perf_counter() - start) / args.repeat
    print(json.dumps({"summary": result, "seconds": seconds}))


if __name__ == "__main__":
    main()
