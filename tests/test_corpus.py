"""Word-id streams: splitting, numbering by first appearance, reversal."""

import numpy as np

from lumo_step.corpus import reversed_ids, split_words, word_corpus, word_ids


def test_words_and_punctuation_numbered_by_first_appearance():
    words = split_words("def f(x):\n    return x_1+x  # é!")
    assert words == ["def", "f", "(", "x", ")", ":", "return", "x_1", "+", "x", "#", "é", "!"]
    ids = word_ids(words)
    assert ids.dtype == np.int64
    assert ids.tolist() == [0, 1, 2, 3, 4, 5, 6, 7, 8, 3, 9, 10, 11]
    assert reversed_ids(ids).tolist() == [11, 10, 9, 8, 7, 6, 5, 4, 3, 8, 2, 1, 0]


def test_empty_text_and_corpus_prefix():
    assert split_words(" \n\t") == []
    assert word_ids([]).tolist() == []
    assert reversed_ids(word_ids([])).tolist() == []
    ids = word_corpus(5000)
    assert len(ids) == 5000 and ids[0] == 0
    # Ids are numbered by first appearance: their first occurrences read 0, 1, 2, ...
    _, first = np.unique(ids, return_index=True)
    assert ids[np.sort(first)].tolist() == list(range(len(first)))
