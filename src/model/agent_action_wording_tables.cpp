// The built-in word tables. Rows are sorted by key; each holds allowOnce, deny, session, skip.

#include "model/agent_action_wording.h"

#include <array>
#include <string_view>

namespace zembrol::AgentActionWording {
namespace {

// A table row as it stands in the source, made of views so that the arrays can be constexpr; the
// views point at string literals, which live as long as the program. build() turns rows into owned
// strings. The five members share one type and the rows are filled by position, so two swapped
// words in a row still compile and simply put the wrong text on a button. When editing a row,
// compare it with the order of the members here.
struct Row {
  // Matched byte for byte, case included: "pt-BR" finds a Codex row, "pt-br" and "pt_BR" find
  // none. Each table has its own key style, so a key has to be made for the table it is looked up
  // in. Portuguese is "pt" for Claude Code, "pt-BR" or "pt-PT" for Codex and "br" for OpenCode.
  std::string_view key;
  std::string_view allowOnce;
  // Not unique within a row: in the OpenCode table "cs" has "Odmítnout", "da" has "Afvis" and "uz"
  // has "Rad etish" both here and as the skip word. Code must therefore carry the decision itself
  // along and can't work it out from the text of a button.
  std::string_view deny;
  // The scope this word promises differs by table. German has "Für diese Sitzung erlauben" (this
  // session) for Claude Code, "Dieses Gespräch zulassen" (this conversation) for Codex and "Immer
  // erlauben" (always) for OpenCode. Filling a gap in one table with a row from another would tell
  // the user the wrong extent of the permission.
  std::string_view session;
  // Can be the only difference between two rows: "zh-HK" and "zh-TW" agree in the other three
  // words and differ here, 略過 against 跳過. Rows that look alike should be compared up to this
  // column before they are merged.
  std::string_view skip;
};

// N is deduced from the array, and std::to_array counts the rows in turn, so a row can be added or
// removed without touching a size in this file; only the row counts written in the header's
// comment need to follow. One template serves all three tables because their rows share the Row
// type.
template <std::size_t N>
std::map<std::string, Words> build(const std::array<Row, N>& rows) {
  // The map orders its keys itself, by byte value, so the sorting of the source rows helps the
  // reader and has no effect on lookups. A row put in the wrong place is still found.
  std::map<std::string, Words> table;
  for (const Row& row : rows) {
    // emplace() leaves an existing entry alone, so if a key occurs twice in an array the first row
    // wins and the second is dropped without any error. Check for the key before adding a row. The
    // conversions are spelled out because a string_view doesn't turn into a std::string
    // implicitly, and Words is filled by position: its member order in the header must stay the
    // same as the order used here, or words change places silently.
    table.emplace(std::string(row.key), Words{std::string(row.allowOnce), std::string(row.deny),
                                              std::string(row.session), std::string(row.skip)});
  }
  // The local map is moved or built in place in the caller's static, so the strings copied in the
  // loop are not copied a second time.
  return table;
}

// Claude Code's own approval buttons, keyed by bare language code.
constexpr auto kClaudeCodeRows = std::to_array<Row>({
    {"de", "Einmal erlauben", "Ablehnen", "Für diese Sitzung erlauben", "Überspringen"},
    {"en", "Allow once", "Deny", "Allow for this session", "Skip"},
    {"es", "Permitir una vez", "Denegar", "Permitir para esta sesión", "Omitir"},
    {"fr", "Autoriser une fois", "Refuser", "Autoriser pour cette session", "Passer"},
    {"hi", "एक बार अनुमति दें", "अस्वीकार करें", "इस सत्र के लिए अनुमति दें", "छोड़ें"},
    {"id", "Izinkan sekali", "Tolak", "Izinkan untuk sesi ini", "Lewati"},
    {"it", "Consenti una volta", "Nega", "Consenti per questa sessione", "Salta"},
    {"ja", "一度だけ許可", "拒否", "このセッションで許可", "スキップ"},
    {"ko", "한 번만 허용", "거부", "이 세션 동안 허용", "건너뛰기"},
    {"pt", "Permitir uma vez", "Negar", "Permitir para esta sessão", "Pular"},
});

// The Codex app's wording. Its strings do not ship with the Codex CLI package, so the rows
// marked "translated" are our own renderings of "Allow once", "Deny", "Allow this
// conversation" and "Skip" in the app's style; the others are the app's own. No English row:
// English takes the defaults.
constexpr auto kCodexRows = std::to_array<Row>({
    {"am", "አንድ ጊዜ ፍቀድ", "ከልክል", "ይህን ውይይት ፍቀድ", "ዝለል"},                         // translated
    {"ar", "السماح مرة واحدة", "رفض", "السماح بهذه المحادثة", "تخطي"},           // translated
    {"bg-BG", "Разреши веднъж", "Откажи", "Разреши този разговор", "Пропусни"},  // translated
    {"bn-BD", "একবার অনুমতি দিন", "প্রত্যাখ্যান করুন", "এই কথোপকথনের অনুমতি দিন",
     "এড়িয়ে যান"},                                                                     // translated
    {"bs-BA", "Dozvoli jednom", "Odbij", "Dozvoli ovaj razgovor", "Preskoči"},         // translated
    {"ca-ES", "Permet una vegada", "Denega", "Permet aquesta conversa", "Omet"},       // translated
    {"cs-CZ", "Povolit jednou", "Zamítnout", "Povolit tuto konverzaci", "Přeskočit"},  // translated
    {"da-DK", "Tillad én gang", "Afvis", "Tillad denne samtale", "Spring over"},       // translated
    {"de-DE", "Einmal zulassen", "Ablehnen", "Dieses Gespräch zulassen", "Überspringen"},
    {"el-GR", "Να επιτρέπεται μία φορά", "Απόρριψη", "Να επιτρέπεται σε αυτήν τη συνομιλία",
     "Παράλειψη"},  // translated
    {"es-419", "Permitir una vez", "Rechazar", "Permitir esta conversación", "Omitir"},
    {"es-ES", "Permitir una vez", "Denegar", "Permitir esta conversación", "Omitir"},
    {"et-EE", "Luba üks kord", "Keela", "Luba see vestlus", "Jäta vahele"},  // translated
    {"fa", "یک بار اجازه بده", "رد کن", "اجازه در این گفتگو", "رد شدن"},     // translated
    {"fi-FI", "Salli kerran", "Hylkää", "Salli tämä keskustelu", "Ohita"},   // translated
    {"fr-CA", "Autoriser une fois", "Refuser", "Autoriser cette conversation",
     "Passer"},  // translated
    {"fr-FR", "Autoriser une fois", "Refuser", "Autoriser cette conversation",
     "Passer"},                                                                // translated
    {"gu-IN", "એક વાર મંજૂરી આપો", "નકારો", "આ વાતચીતને મંજૂરી આપો", "છોડો"},       // translated
    {"hi-IN", "एक बार अनुमति दें", "अस्वीकार करें", "इस बातचीत की अनुमति दें", "छोड़ें"},  // translated
    {"hi-Latn", "Allow once", "Deny", "Iss conversation ke liye allow karein", "Skip"},
    {"hr-HR", "Dopusti jednom", "Odbij", "Dopusti ovaj razgovor", "Preskoči"},  // translated
    {"hu-HU", "Engedélyezés egyszer", "Elutasítás", "Engedélyezés ebben a beszélgetésben",
     "Kihagyás"},  // translated
    {"hy-AM", "Թույլատրել մեկ անգամ", "Մերժել", "Թույլատրել այս զրույցը",
     "Բաց թողնել"},                                                            // translated
    {"id-ID", "Izinkan sekali", "Tolak", "Izinkan percakapan ini", "Lewati"},  // translated
    {"is-IS", "Leyfa einu sinni", "Hafna", "Leyfa þetta samtal", "Sleppa"},    // translated
    {"it-IT", "Consenti una volta", "Nega", "Consenti questa conversazione",
     "Salta"},                                                                   // translated
    {"ja-JP", "1回だけ許可", "拒否", "この会話を許可", "スキップ"},              // translated
    {"ka-GE", "ერთხელ დაშვება", "უარყოფა", "ამ საუბრის დაშვება", "გამოტოვება"},  // translated
    {"kk", "Бір рет рұқсат ету", "Қабылдамау", "Осы сөйлесуге рұқсат ету",
     "Өткізіп жіберу"},                                                               // translated
    {"kn-IN", "ಒಮ್ಮೆ ಅನುಮತಿಸಿ", "ನಿರಾಕರಿಸಿ", "ಈ ಸಂಭಾಷಣೆಯನ್ನು ಅನುಮತಿಸಿ", "ಬಿಟ್ಟುಬಿಡಿ"},               // translated
    {"ko-KR", "한 번 허용", "거부", "이 대화 허용", "건너뛰기"},                      // translated
    {"lt", "Leisti vieną kartą", "Atmesti", "Leisti šį pokalbį", "Praleisti"},        // translated
    {"lv-LV", "Atļaut vienreiz", "Noraidīt", "Atļaut šo sarunu", "Izlaist"},          // translated
    {"mk-MK", "Дозволи еднаш", "Одбиј", "Дозволи го овој разговор", "Прескокни"},     // translated
    {"ml", "ഒരിക്കൽ അനുവദിക്കുക", "നിരസിക്കുക", "ഈ സംഭാഷണം അനുവദിക്കുക", "ഒഴിവാക്കുക"},          // translated
    {"mn", "Нэг удаа зөвшөөрөх", "Татгалзах", "Энэ яриаг зөвшөөрөх", "Алгасах"},      // translated
    {"mr-IN", "एकदा परवानगी द्या", "नाकारा", "या संभाषणाला परवानगी द्या", "वगळा"},       // translated
    {"ms-MY", "Benarkan sekali", "Tolak", "Benarkan perbualan ini", "Langkau"},       // translated
    {"my-MM", "တစ်ကြိမ် ခွင့်ပြုပါ", "ငြင်းပယ်ပါ", "ဤစကားဝိုင်းကို ခွင့်ပြုပါ", "ကျော်ပါ"},              // translated
    {"nb-NO", "Tillat én gang", "Avslå", "Tillat denne samtalen", "Hopp over"},       // translated
    {"nl-NL", "Eén keer toestaan", "Weigeren", "Dit gesprek toestaan", "Overslaan"},  // translated
    {"pa", "ਇੱਕ ਵਾਰ ਇਜਾਜ਼ਤ ਦਿਓ", "ਇਨਕਾਰ ਕਰੋ", "ਇਸ ਗੱਲਬਾਤ ਦੀ ਇਜਾਜ਼ਤ ਦਿਓ", "ਛੱਡੋ"},            // translated
    {"pl-PL", "Zezwól raz", "Odmów", "Zezwól na tę rozmowę", "Pomiń"},                // translated
    {"pt-BR", "Permitir uma vez", "Negar", "Permitir esta conversa", "Pular"},        // translated
    {"pt-PT", "Permitir uma vez", "Recusar", "Permitir esta conversa", "Saltar"},
    {"ro-RO", "Permite o dată", "Refuză", "Permite această conversație", "Omite"},  // translated
    {"ru-RU", "Разрешить один раз", "Отклонить", "Разрешить в этом разговоре",
     "Пропустить"},                                                                  // translated
    {"sk-SK", "Povoliť raz", "Zamietnuť", "Povoliť túto konverzáciu", "Preskočiť"},  // translated
    {"sl-SI", "Dovoli enkrat", "Zavrni", "Dovoli ta pogovor", "Preskoči"},           // translated
    {"so-SO", "Oggolow hal mar", "Diid", "Oggolow wadahadalkan", "Ka gudub"},        // translated
    {"sq-AL", "Lejo një herë", "Refuzo", "Lejo këtë bisedë", "Kapërce"},             // translated
    {"sr-RS", "Дозволи једном", "Одбиј", "Дозволи овај разговор", "Прескочи"},       // translated
    {"sv-SE", "Tillåt en gång", "Neka", "Tillåt den här konversationen",
     "Hoppa över"},                                                            // translated
    {"sw-TZ", "Ruhusu mara moja", "Kataa", "Ruhusu mazungumzo haya", "Ruka"},  // translated
    {"ta-IN", "ஒருமுறை அனுமதி", "மறு", "இந்த உரையாடலை அனுமதி", "தவிர்"},         // translated
    {"te-IN", "ఒకసారి అనుమతించు", "తిరస్కరించు", "ఈ సంభాషణను అనుమతించు", "దాటవేయి"},      // translated
    {"th-TH", "อนุญาตครั้งเดียว", "ปฏิเสธ", "อนุญาตการสนทนานี้", "ข้าม"},               // translated
    {"tl", "Payagan nang isang beses", "Tanggihan", "Payagan ang usapang ito",
     "Laktawan"},                                                            // translated
    {"tr-TR", "Bir kez izin ver", "Reddet", "Bu sohbete izin ver", "Atla"},  // translated
    {"uk-UA", "Дозволити один раз", "Відхилити", "Дозволити в цій розмові",
     "Пропустити"},                                                                  // translated
    {"ur", "ایک بار اجازت دیں", "مسترد کریں", "اس گفتگو کی اجازت دیں", "چھوڑ دیں"},  // translated
    {"vi-VN", "Cho phép một lần", "Từ chối", "Cho phép cuộc trò chuyện này",
     "Bỏ qua"},  // translated
    {"zh-CN", "允许一次", "拒绝", "允许此对话", "跳过"},
    {"zh-HK", "允許一次", "拒絕", "允許此對話", "略過"},  // translated
    {"zh-TW", "允許一次", "拒絕", "允許此對話", "跳過"},
});

// OpenCode's own interface strings (ui.permission.allowOnce, ui.permission.deny,
// ui.permission.allowAlways and ui.common.dismiss, the dismiss button of its question dock) as
// shipped in opencode-ai 1.19.5, keyed by OpenCode's language keys. "he" is not among that
// release's languages; its row is our own wording. No English row: English takes the defaults.
constexpr auto kOpenCodeRows = std::to_array<Row>({
    {"am", "አንድ ጊዜ ፍቀድ", "ክድ", "ሁልጊዜ ፍቀድ", "አሰናብት"},
    {"ar", "السماح مرة واحدة", "رفض", "السماح دائمًا", "إهمال"},
    {"az", "Bir dəfə icazə ver", "Rədd et", "Həmişə icazə ver", "Bağla"},
    {"bg", "Разрешете веднъж", "Откажи", "Разрешавайте винаги", "Отхвърляне"},
    {"bn", "একবার অনুমতি দিন", "অস্বীকার করুন", "সর্বদা অনুমতি দিন", "খারিজ"},
    {"br", "Permitir uma vez", "Negar", "Permitir sempre", "Descartar"},
    {"bs", "Dozvoli jednom", "Odbij", "Uvijek dozvoli", "Odbaci"},
    {"ca", "Permet una vegada", "Negar", "Permetre sempre", "Descartar"},
    {"cs", "Povolit jednou", "Odmítnout", "Vždy povolit", "Odmítnout"},
    {"da", "Tillad én gang", "Afvis", "Tillad altid", "Afvis"},
    {"de", "Einmal erlauben", "Verweigern", "Immer erlauben", "Verwerfen"},
    {"dv", "އެއްފަހަރު ހުއްދަ ދޭށެވެ", "ދޮގުކުރުން", "އަބަދުވެސް ހުއްދަ ދޭށެވެ", "ދުރުކޮށްލުން"},
    {"dz", "ཚར་གཅིག་འབད་བཅུག།", "ཁས༌མི༌ལེན", "ཨ་རྟག་ར་གནང་བཅུག།", "ཁུངས༌མེད༌བརྩི༌ནི"},
    {"el", "Να επιτρέπεται μία φορά", "Απόρριψη", "Να επιτρέπεται πάντα", "Παράβλεψη"},
    {"es", "Permitir una vez", "Denegar", "Permitir siempre", "Descartar"},
    {"et", "Luba üks kord", "Keela", "Luba alati", "Loobu"},
    {"fa", "یک بار اجازه دهید", "تکذیب کنید", "همیشه اجازه بده", "رد کردن"},
    {"fi", "Salli kerran", "Kiellä", "Salli aina", "Hylkää"},
    {"fo", "Loyva einaferð", "Neita", "Loyva altíð", "Lat aftur"},
    {"fr", "Autoriser une fois", "Refuser", "Toujours autoriser", "Ignorer"},
    {"he", "אפשר פעם אחת", "דחה", "אפשר תמיד", "סגור"},  // not shipped by OpenCode
    {"hi", "एक बार की अनुमति दें", "अस्वीकार करें", "हमेशा अनुमति दें", "हटाएँ"},
    {"hr", "Dopusti jednom", "Odbij", "Dopusti uvijek", "Odbaciti"},
    {"hu", "Engedje meg egyszer", "Megtagadás", "Mindig engedje meg", "Elvetés"},
    {"hy", "Թույլատրել մեկ անգամ", "Մերժել", "Թույլատրել միշտ", "Փակել"},
    {"id", "Izinkan sekali", "Tolak", "Izinkan selalu", "Tutup"},
    {"is", "Leyfðu einu sinni", "Neita", "Leyfðu alltaf", "Loka"},
    {"it", "Consenti una volta", "Nega", "Consenti sempre", "Ignora"},
    {"ja", "今回のみ許可", "拒否", "常に許可", "閉じる"},
    {"ka", "დაშვება ერთხელ", "უარი", "ყოველთვის ნებადართული", "დატოვება"},
    {"km", "អនុញ្ញាតម្តង", "បដិសេធ", "អនុញ្ញាតជានិច្ច", "ច្រានចោល"},
    {"ko", "한 번만 허용", "거부", "항상 허용", "닫기"},
    {"lo", "ອະນຸຍາດຄັ້ງດຽວ", "ປະຕິເສດ", "ອະນຸຍາດສະເໝີ", "ປິດ"},
    {"lt", "Leisti vieną kartą", "Atmesti", "Leiskite visada", "Atsisakyti"},
    {"lv", "Atļaut vienreiz", "Liegt", "Atļaut vienmēr", "Aizvērt"},
    {"mk", "Дозволете еднаш", "Негирајте", "Дозволете секогаш", "Отфрли"},
    {"mn", "Нэг удаа зөвшөөрнө үү", "Үгүйсгэх", "Үргэлж зөвшөөрөх", "Хаах"},
    {"ms", "Benarkan sekali", "Tolak", "Benarkan sentiasa", "Abaikan"},
    {"my", "တစ်ကြိမ်ခွင့်ပြုပါ။", "ငြင်းဆို", "အမြဲခွင့်ပြုပါ။", "ပယ်ရန်"},
    {"ne", "एक पटक अनुमति दिनुहोस्", "अस्वीकार गर्नुहोस्", "सधैं अनुमति दिनुहोस्", "खारेज गर्नुहोस्"},
    {"nl", "Eén keer toestaan", "Weigeren", "Altijd toestaan", "Negeren"},
    {"no", "Tillat én gang", "Avslå", "Tillat alltid", "Avvis"},
    {"pa", "اک واری اجازت دیو", "منع کرو", "ہمیشہ اجازت دیو", "برخاست کرو"},
    {"pl", "Zezwól raz", "Odmów", "Zezwalaj zawsze", "Odrzuć"},
    {"ro", "Permite o dată", "Refuză", "Permite mereu", "Închide"},
    {"ru", "Разрешить один раз", "Запретить", "Разрешить всегда", "Закрыть"},
    {"si", "වරක් ඉඩ දෙන්න", "ප්\u200Dරතික්ෂේප කරන්න", "සෑම විටම ඉඩ දෙන්න", "අස් කරන්න"},
    {"sk", "Povoliť raz", "Odmietnuť", "Vždy povoliť", "Zavrieť"},
    {"sl", "Dovolite enkrat", "Zavrni", "Dovoli vedno", "Odpusti"},
    {"sq", "Lejo një herë", "Moho", "Lejo gjithmonë", "Largoje"},
    {"sr", "Дозволи једном", "Дени", "Дозволи увек", "Одбаци"},
    {"sv", "Tillåt en gång", "Neka", "Tillåt alltid", "Avfärda"},
    {"tg", "Як бор иҷозат диҳед", "Инкор кардан", "Ҳамеша иҷозат диҳед", "Рад кардан"},
    {"th", "อนุญาตครั้งเดียว", "ปฏิเสธ", "อนุญาตเสมอ", "ปิด"},
    {"tk", "Bir gezek rugsat beriň", "Inkär et", "Elmydama rugsat beriň", "Işden aýyrmak"},
    {"tr", "Bir kez izin ver", "Reddet", "Her zaman izin ver", "Kapat"},
    {"uk", "Дозволити один раз", "Заборонити", "Дозволяти завжди", "Відхилити"},
    {"ur", "ایک بار اجازت دیں۔", "انکار کریں", "ہمیشہ اجازت دیں۔", "خارج کریں"},
    {"uz", "Bir marta ruxsat bering", "Rad etish", "Har doim ruxsat bering", "Rad etish"},
    {"vi", "Cho phép một lần", "Từ chối", "Cho phép luôn", "Bỏ qua"},
    {"zh", "允许一次", "拒绝", "始终允许", "忽略"},
    {"zht", "允許一次", "拒絕", "永遠允許", "忽略"},
});

}  // namespace

// Keys here are bare language codes, so a tag such as "de-AT" must be cut down to "de" before the
// lookup. A language outside the table, such as "ru", finds nothing, and the caller has to go on
// to another language or to defaultWords(). Unlike the other two tables this one has an "en" row,
// so English counts as a hit here and as a miss there.
const std::map<std::string, Words>& claudeCodeWordsTable() {
  // Built on the first call, not at program start, so the table is complete even for a caller that
  // runs during the static initialisation of another file. If several threads make the first call
  // together, the language lets one build the map while the others wait. Should an allocation
  // throw in build(), the static stays uninitialised and the next call tries again.
  static const std::map<std::string, Words> table = build(kClaudeCodeRows);
  // Each call returns the same map, so references to its rows stay valid until static objects are
  // destroyed at exit. Nothing changes the map once it is built, which is why lookups from several
  // threads need no lock. Because it is const, use find() or at(); operator[] won't compile.
  return table;
}

// Regions matter in this table: "es-419" refuses with "Rechazar" and "es-ES" with "Denegar", and
// "pt-BR" skips with "Pular" and "pt-PT" with "Saltar". Most keys carry a region, yet "kk", "lt",
// "ml" and some others stand alone and "hi-Latn" carries a script, so a key can't be made by
// joining language and region. codexKey() gives the key for a tag; a new or renamed row has to
// agree with what it returns.
const std::map<std::string, Words>& codexWordsTable() {
  // Each table has its own static, so asking for Codex words doesn't build the Claude Code or
  // OpenCode maps.
  static const std::map<std::string, Words> table = build(kCodexRows);
  return table;
}

// Look up with the result of openCodeLanguage(), not with the language of the tag. Portuguese is
// stored under "br", Norwegian under "no" and Traditional Chinese under "zht", so a plain "pt" or
// "nb" would miss, and "zh" would give a Traditional Chinese reader the Simplified row.
const std::map<std::string, Words>& openCodeWordsTable() {
  static const std::map<std::string, Words> table = build(kOpenCodeRows);
  return table;
}

}  // namespace zembrol::AgentActionWording
