// Help texts of the channel panel: where each platform's keys come from and
// which two values the panel asks for. The first field is always `api_key`, the
// second `extra`; a field marked `secret` holds a credential and is masked on
// screen.

const SITE_SAMPLE = "https://example.com";

export const platformInstructions = {
  telegram: {
    title: "Telegram",
    icon: "✈️",
    steps: [
      "1. Откройте Telegram и найдите @BotFather",
      "2. Отправьте команду /newbot и следуйте инструкциям",
      "3. Скопируйте полученный токен (bot_token)",
      "4. Создайте канал (или используйте существующий)",
      "5. Добавьте бота в канал как администратора",
      "6. Получите chat_id: отправьте любое сообщение в канал, затем откройте:",
      "   https://api.telegram.org/bot<ВАШ_ТОКЕН>/getUpdates",
      '7. В ответе найдите "chat":{"id":-100…} — это ваш chat_id',
    ],
    fields: [
      { key: "api_key", label: "Токен бота", placeholder: "4817302965:KqPmWnZrXtBvLdHsGfJcYeNuAo", secret: true },
      { key: "extra", label: "ID канала (chat_id)", placeholder: "-1001234567890" },
    ],
    test_command: "Отправьте тестовое сообщение через кнопку «Проверить подключение»",
  },
  vk: {
    title: "ВКонтакте",
    icon: "📘",
    steps: [
      "1. Перейдите на https://vk.com/apps и создайте приложение",
      "2. Выберите тип «Standalone-приложение»",
      "3. Скопируйте ID приложения",
      "4. Перейдите по ссылке для получения токена:",
      "   https://oauth.vk.com/authorize?client_id=ВАШ_ID&display=page&scope=wall,groups,photos&response_type=token&v=5.199",
      "5. Подтвердите доступ и скопируйте access_token из адресной строки",
      "6. ID группы: в URL после club или public",
      "   Например: https://vk.com/club123456789 → ID = 123456789",
      "   В поле extra можно указать 123456789 (минус добавит агент) или -123456789",
    ],
    fields: [
      { key: "api_key", label: "Access Token", placeholder: "vk1.a.1234567890...", secret: true },
      { key: "extra", label: "ID группы", placeholder: "123456789" },
    ],
    test_command: "Кнопка «Проверить» отправит тестовое сообщение на стену группы",
  },
  zen: {
    title: "Дзен (Яндекс.Дзен)",
    icon: "📰",
    steps: [
      "1. Зарегистрируйтесь в партнёрской сети Дзена: https://dzen.ru",
      "2. Перейдите в «Настройки» → раздел API / партнёрский кабинет",
      "3. Создайте приложение и получите OAuth-токен",
      "4. Вставьте токен в поле «API-ключ»",
      "5. В «Дополнительно» укажите ID публикации (publication_id), если требуется",
      "⚠️ API Дзена может требовать ручного подтверждения / отдельного Publisher API",
    ],
    fields: [
      { key: "api_key", label: "OAuth-токен", placeholder: "y0_AgAAAAA...", secret: true },
      { key: "extra", label: "ID публикации (publication_id)", placeholder: "pub_123456" },
    ],
    test_command: "Кнопка «Проверить» попытается отправить тестовую статью",
  },
  youtube: {
    title: "YouTube",
    icon: "▶️",
    steps: [
      "1. Google Cloud Console: https://console.cloud.google.com",
      "2. Создайте проект и включите YouTube Data API v3",
      "3. Создайте OAuth 2.0 Client и получите access token",
      "4. Вставьте токен в поле «API-ключ»",
      "5. В «Дополнительно» укажите ID канала (UC…)",
      "   Найти: YouTube → Настройки аккаунта → Дополнительные функции",
      "⚠️ Публикация идёт в посты сообщества канала (community)",
    ],
    fields: [
      { key: "api_key", label: "OAuth-токен", placeholder: "ya29.a0AfH6S...", secret: true },
      { key: "extra", label: "ID канала", placeholder: "UC1234567890" },
    ],
    test_command: "Кнопка «Проверить» опубликует тестовый пост в сообщество",
  },
  threads: {
    title: "Threads",
    icon: "🧵",
    steps: [
      "1. Нужен аккаунт Instagram / Threads",
      "2. Meta for Developers: создайте приложение с Threads API",
      "3. Получите Access Token с правами threads_content_publish",
      "4. Вставьте токен в «API-ключ»",
      "5. В «Дополнительно» укажите Threads User ID",
      "⚠️ Публикация двухэтапная: создание контейнера → threads_publish",
    ],
    fields: [
      { key: "api_key", label: "Access Token", placeholder: "THQWJY...", secret: true },
      { key: "extra", label: "ID пользователя", placeholder: "1234567890" },
    ],
    test_command: "Кнопка «Проверить» отправит тестовый пост в Threads",
  },
  website: {
    title: "Сайт (WordPress / Tilda / свой API)",
    icon: "🌐",
    steps: [
      "1. Выберите тип сайта и заполните два поля ниже.",
      "",
      "🔹 WordPress:",
      `   • URL сайта: ${SITE_SAMPLE}`,
      "   • Дополнительно: wordpress|логин|пароль_приложения",
      '   • Или JSON: {"type":"wordpress","username":"u","password":"p"}',
      "   • Приложение отправит POST на /wp-json/wp/v2/posts (Basic Auth).",
      "",
      "🔹 Tilda:",
      "   • API-ключ = публичный ключ Tilda",
      "   • Дополнительно: tilda|ID_проекта",
      "",
      "🔹 Свой сайт / webhook:",
      "   • URL = полный адрес эндпоинта (https://…/api/posts)",
      "   • Дополнительно = токен (уйдёт в Authorization: Bearer и в теле).",
      "   • Тело запроса: JSON { title, content, text, media, api_key }.",
      "",
      "2. Нажмите «Сохранить», затем «Проверить».",
    ],
    fields: [
      { key: "api_key", label: "URL сайта / эндпоинта (или public_key Tilda)", placeholder: SITE_SAMPLE },
      {
        key: "extra",
        label: "Дополнительно (wordpress|user|pass · токен · JSON)",
        placeholder: "wordpress|admin|abcd efgh ijkl mnop",
        secret: true,
      },
    ],
    test_command: "Кнопка «Проверить» отправит тестовую статью на указанный URL",
  },
  max: {
    title: "Мах",
    icon: "🇷🇺",
    steps: [
      "1. Зарегистрируйтесь в Мах: https://max.ru",
      "2. Создайте бота через официального бот-отца Мах (аналог BotFather)",
      "3. Скопируйте токен бота",
      "4. Создайте канал и добавьте бота администратором",
      "5. Получите chat_id через getUpdates вашего API Мах",
      "6. Вставьте токен и chat_id в поля ниже",
      "⚠️ Точный URL API уточняйте в актуальной документации Мах",
    ],
    fields: [
      { key: "api_key", label: "Токен бота", placeholder: "1234567890:AAFxyz...", secret: true },
      { key: "extra", label: "ID канала (chat_id)", placeholder: "-1001234567890" },
    ],
    test_command: "Кнопка «Проверить» отправит тестовое сообщение в канал Мах",
  },
};

window.platformInstructions = platformInstructions;

export default platformInstructions;
