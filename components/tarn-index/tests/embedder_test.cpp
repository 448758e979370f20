// The embedder and its tokenizer on the stand-in model, checked against ONNX Runtime's Node
// binding with the reference JavaScript tokenizer; model download from a loopback hub.
#include <gtest/gtest.h>

#include <cmath>

#include "../src/ort_runtime.hpp"
#include "index_test_util.hpp"
#include "tarn/index/embedder.hpp"
#include "tarn/index/wordpiece.hpp"
#include "tarn/json/read.hpp"
#include "tarn/read_file.hpp"
#include "test_http_server.hpp"

namespace tarn::index {
namespace {

using namespace testing;

// Compares the C++ tokenizer and embedder with a Node script run on the same model and texts, then
// covers batching, cutting, refused input, odd models and downloads. The embedding tests share a
// fixture that sets the model cache and blocks the network; inner overrides replace its values for
// one scope. The script is the reference: ids beyond 512 become the first 511 plus the last one,
// and the vector is the first 384 values of the first output, which is the first token's row,
// divided by their length. Node gets the texts through a JSON file written by json_array.
const char* kOracle = R"JS(
const fs = require('fs');
const ort = require('onnxruntime-node');
const { Tokenizer } = require('@huggingface/tokenizers');
(async () => {
  const dir = process.argv[2];
  const texts = JSON.parse(fs.readFileSync(process.argv[3], 'utf8'));
  const tok = new Tokenizer(JSON.parse(fs.readFileSync(dir + '/tokenizer.json', 'utf8')),
                            JSON.parse(fs.readFileSync(dir + '/tokenizer_config.json', 'utf8')));
  const session = await ort.InferenceSession.create(dir + '/onnx/model.onnx');
  const out = [];
  for (const text of texts) {
    let ids = tok.encode(text).ids;
    if (ids.length > 512) ids = ids.slice(0, 511).concat([ids[ids.length - 1]]);
    const n = ids.length;
    const t = (a) => new ort.Tensor('int64', BigInt64Array.from(a.map(BigInt)), [1, n]);
    const feeds = { input_ids: t(ids), attention_mask: t(ids.map(() => 1)) };
    if (session.inputNames.includes('token_type_ids')) feeds.token_type_ids = t(ids.map(() => 0));
    const res = await session.run(feeds);
    const h = res[session.outputNames[0]].data;
    let s = 0;
    for (let k = 0; k < 384; ++k) s += h[k] * h[k];
    const norm = Math.sqrt(s) + 1e-12;
    out.push({ ids, vector: Array.from(h.slice(0, 384), (x) => x / norm) });
  }
  process.stdout.write(JSON.stringify(out));
})().catch((e) => { console.error(e); process.exit(1); });
)JS";

// Each text aims at one tokenizer rule: accents and CJK, no text at all, a 150-letter word,
// special tokens written inside text, odd whitespace. The last one has 700 words, so both sides
// must cut it to 512 ids.
std::vector<std::string> oracle_texts() {
  std::string long_text;
  for (int i = 0; i < 700; ++i)
    long_text += "token" + std::to_string(i % 37) + " ";
  return {"Hello, World! strawberries",
          "fn main() { println!(\"héllo\"); }",
          "",
          "ÜNÏCÖDÉ 中文 naïve café — “quotes” ...",
          "def parse(self, text):\n\treturn [x for x in text.split('\\n') if x]",
          std::string(150, 'a') + " short",
          "keep [SEP] whole, and[MASK]here [cls] [UNK]",
          "tab\tseparated\r\nlines\u00a0nbsp \x01control",
          long_text};
}

std::string json_array(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i)
      out += ',';
    out += '"';
    // Unsigned, because UTF-8 bytes from 0x80 up would be negative in a signed char, pass the c <
    // 0x20 test and be escaped as control characters. As it is they go through unchanged, which
    // JSON allows.
    for (unsigned char c : texts[i]) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += static_cast<char>(c);
      }
    }
    out += '"';
  }
  return out + "]";
}

// Sums in double so that rounding over hundreds of squares stays well below the 1e-5 tolerance of
// the callers.
float norm(const std::vector<float>& v) {
  double s = 0;
  for (float x : v)
    s += static_cast<double>(x) * x;
  return static_cast<float>(std::sqrt(s));
}

// Largest difference between two elements at the same position: {1, 2} against {1, 2.5} gives 0.5.
// Vectors of unequal length give 1e9, so a "less than" check fails on them instead of comparing
// only the shared part.
float max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  float d = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
    d = std::max(d, std::fabs(a[i] - b[i]));
  return a.size() == b.size() ? d : 1e9f;
}

class EmbedderTest : public ::testing::Test {
protected:
  TempDir index_dir;
  EnvOverride hf_home{"HF_HOME", test_model("tiny").string()};
  // The tests expect nothing to listen on this port, so a file missing from the cache shows up as
  // an error and is not quietly fetched from the public hub.
  EnvOverride endpoint{"HF_ENDPOINT", std::string("http://127.0.0.1:9")};
};

TEST_F(EmbedderTest, MatchesNodeRuntimeAndReferenceTokenizer) {
  const fs::path model = test_model("tiny") / kModelName;
  const auto texts = oracle_texts();
  TempDir work;
  work.write("texts.json", json_array(texts));
  auto reply = json::parse(
      run_node(kOracle, quote(model.string()) + " " + quote((work / "texts.json").string())));
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_EQ(reply->size(), texts.size());

  auto tokenizer = WordPieceTokenizer::from_json(*read_whole_file(model / "tokenizer.json"));
  ASSERT_TRUE(tokenizer) << tokenizer.error();
  Embedder embedder(index_dir.path());
  auto vectors = embedder.embed(texts); // one batch, padded to the longest text
  ASSERT_TRUE(vectors) << vectors.error().message();
  ASSERT_EQ(vectors->size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const json::Value& want = (*reply)[i];
    // Ids must match exactly, while vectors may differ by rounding. Checking both tells a
    // tokenizer fault from one in the model run: wrong ids explain a wrong vector, right ids rule
    // the tokenizer out.
    EXPECT_EQ(tokenizer->encode(texts[i]), want["ids"].get<std::vector<std::int64_t>>())
        << "text " << i;
    EXPECT_LT(max_diff((*vectors)[i], want["vector"].get<std::vector<float>>()), 1e-5f)
        << "text " << i;
  }
}

TEST_F(EmbedderTest, BatchesShapesAndNorms) {
  Embedder embedder(index_dir.path());
  EXPECT_FALSE(embedder.loaded());
  auto none = embedder.embed({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(embedder.loaded()); // the model is loaded even for no text
  EXPECT_EQ(embedder.runs(), 0u);

  std::vector<std::string> texts;
  // Each text has one more exclamation mark than the one before, so lengths differ within a batch
  // and the shorter texts need padding.
  for (int i = 0; i < 33; ++i)
    texts.push_back("text number " + std::to_string(i) + std::string(i, '!'));
  auto many = embedder.embed(texts);
  ASSERT_TRUE(many) << many.error().message();
  ASSERT_EQ(many->size(), 33u);
  EXPECT_EQ(embedder.runs(), 2u); // 32 + 1
  for (const auto& v : *many) {
    ASSERT_EQ(v.size(), kEmbeddingDims);
    EXPECT_NEAR(norm(v), 1.0f, 1e-5f);
  }
  // Input order, and the same vector alone as inside a batch of longer texts.
  auto alone = embedder.embed({texts[32]});
  ASSERT_TRUE(alone);
  EXPECT_LT(max_diff(alone->front(), (*many)[32]), 1e-5f);
  // Text 0 is the shortest, so it is the one that would change most if padding leaked into the
  // result.
  auto first = embedder.embed({texts[0]});
  EXPECT_LT(max_diff(first->front(), (*many)[0]), 1e-5f);
  // Guards the checks above, which an embedder returning one constant vector would also pass.
  EXPECT_GT(max_diff(first->front(), (*many)[1]), 1e-3f);

  // An empty text still yields a full-width vector, unlike an empty list, which yields no vectors
  // and no run.
  auto empty = embedder.embed({""});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->front().size(), kEmbeddingDims);
}

// The 255 words of the short text fill the limit exactly: 510 pieces plus the [CLS] and [SEP] ids
// make 512. The 600-word text starts with the same words, so cutting it must keep its first 510
// pieces and still end in [SEP], giving identical ids and therefore the same vector.
TEST_F(EmbedderTest, LongTextEqualsItsCutBeginning) {
  std::string whole, cut;
  for (int i = 0; i < 600; ++i) {
    std::string word = "w" + std::to_string(i % 50) + " ";
    whole += word;
    if (i < 255) // "w7" is two pieces: "w" and "##7"; 255 words make 510 pieces
      cut += word;
  }
  auto tokenizer = WordPieceTokenizer::from_json(
      *read_whole_file(test_model("tiny") / kModelName / "tokenizer.json"));
  ASSERT_TRUE(tokenizer);
  auto ids = tokenizer->encode(whole);
  ASSERT_EQ(ids.size(), 512u);
  EXPECT_EQ(ids.front(), tokenizer->cls_id());
  EXPECT_EQ(ids.back(), tokenizer->sep_id());
  EXPECT_EQ(tokenizer->encode(cut), ids);
  Embedder embedder(index_dir.path());
  auto v = embedder.embed({whole, cut});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_LT(max_diff((*v)[0], (*v)[1]), 1e-5f);
}

TEST_F(EmbedderTest, WordPieceDetails) {
  auto tokenizer = WordPieceTokenizer::from_json(
      *read_whole_file(test_model("tiny") / kModelName / "tokenizer.json"));
  ASSERT_TRUE(tokenizer);
  // A word of more than 100 characters is one unknown token; 100 characters still split.
  auto over = tokenizer->encode(std::string(101, 'a'));
  // The three ids are [CLS], the unknown token and [SEP]; more than three for 100 letters means
  // that the word was split into pieces.
  ASSERT_EQ(over.size(), 3u);
  EXPECT_EQ(over[1], 100); // [UNK]
  EXPECT_GT(tokenizer->encode(std::string(100, 'a')).size(), 3u);
  // Text is lowercased and stripped of accents, each punctuation mark stands alone, and runs of
  // whitespace only separate.
  EXPECT_EQ(tokenizer->pre_tokenize("Foo,bar  BAZ!\tÉté"),
            (std::vector<std::string>{"foo", ",", "bar", "baz", "!", "ete"}));
  struct Bad {
    const char* text;
    const char* error_start;
  };
  const Bad bad[] = {
      {"not json", "tokenizer.json: "},
      {R"({"model":{"type":"BPE","vocab":{}}})", "tokenizer.json: the model is not WordPiece"},
      {R"({"model":{"type":"WordPiece","vocab":{"a":1}}})",
       "tokenizer.json: special tokens missing"},
      // Members of the wrong type are refused, not thrown on.
      {R"({"model":{"type":5,"vocab":{}}})", "tokenizer.json: the model is not WordPiece"},
      {R"({"model":{"type":"WordPiece","unk_token":7,"vocab":{"[CLS]":1,"[SEP]":2,"[PAD]":0}}})",
       "tokenizer.json: special tokens missing"},
  };
  for (const Bad& b : bad) {
    auto t = WordPieceTokenizer::from_json(b.text);
    ASSERT_FALSE(t) << b.text;
    // Only the start is compared, since what follows may carry details such as the JSON parser's
    // own message.
    EXPECT_TRUE(t.error().starts_with(b.error_start)) << t.error();
  }
}

TEST_F(EmbedderTest, ModelVariants) {
  {
    // Hides the fixture's HF_HOME until the block ends, when the destructor puts the "tiny" cache
    // back. Each block makes its own embedder, because one that has loaded a model keeps it.
    EnvOverride home("HF_HOME", test_model("no-type-ids").string());
    Embedder embedder(index_dir.path());
    auto v = embedder.embed({"no type ids here"});
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_NEAR(norm(v->front()), 1.0f, 1e-5f);
  }
  {
    EnvOverride home("HF_HOME", test_model("width128").string());
    Embedder embedder(index_dir.path());
    // This model loads, and the failure comes only when a text is embedded, hence the Embedding
    // kind and not the "unavailable" message of the next block.
    auto v = embedder.embed({"too narrow"});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().kind(), IndexError::Kind::Embedding);
    EXPECT_TRUE(v.error().message().starts_with("embedding failed: ")) << v.error().message();
    EXPECT_TRUE(embedder.loaded()); // the model stays loaded after a failed embedding
  }
  {
    EnvOverride home("HF_HOME", test_model("corrupt").string());
    Embedder embedder(index_dir.path());
    auto ok = embedder.ensure_model();
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error().message(), "embedding model unavailable");
    // The message is a fixed text, so the cause of a failed load can be read only from detail().
    EXPECT_FALSE(ok.error().detail().empty());
    EXPECT_FALSE(embedder.loaded());
  }
}

TEST_F(EmbedderTest, DownloadsMissingFilesFromTheHub) {
  // With HF_HOME unset the cache is the "models" folder inside index_dir, which starts out empty,
  // so the files have to be downloaded.
  EnvOverride home("HF_HOME", std::nullopt);
  Embedder embedder(index_dir.path());
  // No model files and nothing listening: unavailable, and nothing cached about the failure.
  auto first = embedder.embed({"query"});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "embedding model unavailable");

  TempDir hub;
  const fs::path served = hub / "BAAI/bge-small-en-v1.5/resolve/main";
  for (const std::string& f : model_files()) {
    // Model files may sit in subfolders such as onnx/, and copy_file does not create them.
    fs::create_directories((served / f).parent_path());
    fs::copy_file(test_model("tiny") / kModelName / f, served / f);
  }
  TempDir logs;
  tarn::test::HttpServerOptions o;
  o.root = hub.path();
  o.log = logs / "requests.jsonl";
  tarn::test::TestHttpServer server(o);
  // Set after the embedder was made and has failed once: the second call must read the address
  // anew and try again. The trailing slash is deliberate, as the log check below accepts only a
  // path with a single leading slash.
  EnvOverride live("HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(server.port()) + "/");
  auto second = embedder.embed({"query"});
  ASSERT_TRUE(second) << second.error().message();
  const fs::path cached = index_dir / "models" / kModelName;
  for (const std::string& f : model_files())
    EXPECT_EQ(read_whole_file(cached / f), read_whole_file(served / f)) << f;
  for (const auto& e : fs::directory_iterator(cached))
    EXPECT_EQ(e.path().string().find(".part"), std::string::npos) << e.path();
  auto log = read_whole_file(o.log);
  ASSERT_TRUE(log);
  // The quotes are part of the search, so the logged path must match from its first to its last
  // character.
  EXPECT_NE(log->find("\"/BAAI/bge-small-en-v1.5/resolve/main/onnx/model.onnx\""),
            std::string::npos);
}

TEST_F(EmbedderTest, HubErrorsLeaveNoModelFile) {
  EnvOverride home("HF_HOME", std::nullopt);
  TempDir hub; // serves nothing: every file is a 404
  tarn::test::HttpServerOptions o;
  o.root = hub.path();
  tarn::test::TestHttpServer server(o);
  EnvOverride live("HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(server.port()));
  Embedder embedder(index_dir.path());
  auto r = embedder.ensure_model();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "embedding model unavailable");
  EXPECT_NE(r.error().detail().find("404"), std::string::npos) << r.error().detail();
  // A file left here after a 404 could be taken for a cached model by the next load.
  EXPECT_FALSE(fs::exists(index_dir / "models" / kModelName / "onnx" / "model.onnx"));
}

TEST(OnnxRuntime, LoadsAndPassesItsChecks) {
  auto rt = ort::runtime();
  ASSERT_TRUE(rt) << rt.error();
  // Pins the exact library version, so this line has to change together with the bundled ONNX
  // Runtime.
  EXPECT_EQ((*rt)->version, "1.31.1");
  EXPECT_NE((*rt)->env, nullptr);
  EXPECT_STREQ(std::getenv("ORT_DISABLE_TELEMETRY"), "1");
  EXPECT_STREQ(std::getenv("ORT_TELEMETRY_DISABLED"), "1");
  EXPECT_EQ(ort::runtime(), rt); // loaded once
}

TEST(ModelPaths, CacheAndHubFromEnvironment) {
  {
    EnvOverride home("HF_HOME", std::nullopt);
    EnvOverride endpoint("HF_ENDPOINT", std::nullopt);
    EXPECT_EQ(model_cache_dir("/idx"), fs::path("/idx/models"));
    EXPECT_EQ(model_hub_address(), kDefaultHubAddress);
  }
  {
    EnvOverride home("HF_HOME", std::string("/cache"));
    EnvOverride endpoint("HF_ENDPOINT", std::string("http://127.0.0.1:1"));
    // HF_HOME is used as it stands, with no "models" folder added, unlike the fallback below the
    // index folder.
    EXPECT_EQ(model_cache_dir("/idx"), fs::path("/cache"));
    EXPECT_EQ(model_hub_address(), "http://127.0.0.1:1");
  }
  {
    // The byte 0xff never occurs in UTF-8; such a value is ignored as if HF_HOME were unset.
    EnvOverride home("HF_HOME", std::string("/ca\xffhe"));
    EXPECT_EQ(model_cache_dir("/idx"), fs::path("/idx/models"));
  }
}

} // namespace
} // namespace tarn::index
