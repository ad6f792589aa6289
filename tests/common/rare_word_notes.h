// Notes on one topic (wind-tunnel runs, every one holding the common words
// "coefficient", "measured" and "tunnel") and one note about something else
// that alone holds the word "Quillfeather"; queries that mix that word with
// common ones. Vectors of a given width: the topic's notes close around one
// axis, each a little further off it, the odd note on an axis of its own, so
// that a query along the topic's axis finds it last by meaning and first by
// its words. Pure data, the same on every call.
#pragma once

#include <cmath>
#include <string>
#include <vector>

namespace tq::testing {

struct NoteDraft {
  std::string text;
  std::vector<float> embedding;
};

inline std::vector<float> topic_axis(size_t width) {
  std::vector<float> v(width, 0.0f);
  v[0] = 1.0f;
  return v;
}

// Note i of `count`: the further i, the further off the topic's axis.
inline NoteDraft topic_note(size_t i, size_t count, size_t width) {
  NoteDraft note;
  note.text = "Run " + std::to_string(i) + ": the lift coefficient of wing section " + std::to_string(i % 37) +
              " was measured at " + std::to_string(2 + i % 11) + " degrees in the tunnel" +
              (i % 3 == 0 ? ", with the drag." : ".");
  note.embedding = topic_axis(width);
  // A width of one leaves no room off the axis (a caller that takes only the text).
  if (width > 1) note.embedding[1] = static_cast<float>(i + 1) / static_cast<float>(count);
  return note;
}

inline NoteDraft rare_word_note(size_t width) {
  NoteDraft note;
  note.text = "The hangar heating runs from six to ten. The Quillfeather coefficient was measured twice.";
  note.embedding.assign(width, 0.0f);
  note.embedding[2 % width] = 1.0f;
  return note;
}

inline const std::vector<std::string>& rare_word_queries() {
  static const std::vector<std::string> queries = {"Quillfeather coefficient", "the quillfeather lift coefficient",
                                                   "coefficient measured in the tunnel QUILLFEATHER"};
  return queries;
}

}  // namespace tq::testing
