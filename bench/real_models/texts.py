"""The texts that SonoTrim and the reference both embed: the labelled Russian set, its queries, and
cases that stress the tokenizer (English, ё and й, digits, punctuation, emoji, mixed scripts, empty
and white-space-only texts, combining marks, full-width forms, texts past the maximum length)."""
from labelled_ru import QUERIES, TOPICS

EDGE_CASES = [
    "",
    " ",
    "   ",
    "\t",
    "\n\n",
    " \t \n ",
    "\u00a0",
    "\u3000\u2003",
    "ёлка, ёж, ещё, всё, Ёжик в тумане",
    "йогурт, йод, район, мой, Йошкар-Ола",
    "ЁЁЁ ЙЙЙ ёйёйёй",
    "е\u0308лка и\u0306од",  # ё and й as base letter plus combining mark
    "The quick brown fox jumps over the lazy dog.",
    "Hello, world! How are you doing today?",
    "I'm sure we'll finish by 5 p.m., won't we?",
    "Machine learning models don't always generalize well.",
    "Numbers: 0 1 2 3 4 5 6 7 8 9 10 100 1000 1 000 000",
    "3.14159, 2,71828, 1/3, 50%, 12:30, 2024-05-17",
    "+7 (999) 123-45-67, e-mail: test@example.com",
    "Цена — 1 299,99 ₽ (скидка 15 %)",
    "!!!", "...", "???!!!", "—", "…", "«Ёлки-палки», — сказал он.",
    "(скобки) [квадратные] {фигурные} <угловые>",
    "#хэштег @упоминание $100 €50 £20 ¥300",
    "😀", "😀😀😀", "Привет 👋 как дела? 😊", "👍🏽 👨‍👩‍👧 🇷🇺 ❤️",
    "🔥🔥🔥 огонь 🔥🔥🔥",
    "Microsoft Word и Excel — это офисные программы",
    "Я работаю в IT, пишу на C++ и Python.",
    "iPhone 15 Pro Max стоит дорого",
    "Мы встретились в Berlin, потом поехали в Москву.",
    "Москва Moscow Μόσχα 莫斯科 モスクワ",
    "日本語のテキスト", "中文文本测试", "한국어 텍스트", "العربية نص", "עברית טקסט",
    "Ελληνικά κείμενο", "Deutsch: Größe, Straße, Übung", "Français: garçon, élève, naïve",
    "Español: niño, señor, ¿qué?", "Polski: źdźbło, żółć", "Українська: їжак, ґанок, є",
    "ＡＢＣ１２３ ｆｕｌｌ ｗｉｄｔｈ", "ﬁ ﬂ ﬀ ligatures", "① ② ③ ⅳ ½ ²",
    "zero\u200bwidth\u200bspace", "soft\u00adhyphen", "tab\tseparated\twords",
    "line\nbreaks\r\nhere", "a\u0301 e\u0301 o\u0308", "x" * 300,
    "ааааааааааааааааааааааааааааааааааааааааааааааааааааааааааааа",
    "ну это самое как бы ну вот значит короче",
    "ЭТО ВСЁ НАПИСАНО ЗАГЛАВНЫМИ БУКВАМИ",
    "сМеШаНнЫй РеГиСтР",
    "слово" * 40,
    "a", "я", "1", "Ё",
]


def long_texts():
    # Each topic read as one paragraph: far past 128 tokens.
    out = [" ".join(sentences) for _, sentences in TOPICS]
    out.append(" ".join(s for _, sentences in TOPICS[:3] for s in sentences) + " The end in English.")
    out.append("Раз, два, три. " * 60)
    return out


def all_texts():
    texts = []
    for _, sentences in TOPICS:
        texts.extend(sentences)
    texts.extend(query for query, _, _ in QUERIES)
    texts.extend(EDGE_CASES)
    texts.extend(long_texts())
    return texts


if __name__ == "__main__":
    print(len(all_texts()))
