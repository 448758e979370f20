// History compression and the extractive summariser it uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "tarn/agent/records.hpp"

namespace tarn::agent {

// Condenses `text` to at most `max_chars` characters by choosing whole sentences: each sentence
// is scored by its weight in the principal eigenvector of the TF-IDF cosine similarity matrix and
// by TextRank over the same similarities; the best that fit come back in text order, joined by
// one space. A text of more than 2,048 sentences is first condensed in blocks of 2,048 sentences,
// each to at most half its characters, until few enough remain. Pure; never fails.
std::string lsa_textrank_summary(std::string_view text, std::size_t max_chars);

// The messages to send for a conversation under a budget of `max_chars` content bytes: a leading
// system message and the newest messages that fit three quarters of the rest stay; everything
// between them becomes one system message holding a summary of their text.
std::vector<Message> summarize_history(const std::vector<Message>& conversation,
                                       std::size_t max_chars);

} // namespace tarn::agent
