// The launcher page: talks to the launcher through the bridge that the window injects as window.external.
// Every message is one JSON object {MessageType, Value, NextValue, Message}.
"use strict";

(() => {
  // The kinds in the order of their numbers.
  const MESSAGE_TYPES = Object.freeze([
    "READY",
    "CONFIGURATION",
    "LOGIN",
    "MESSAGE",
    "FILECOUNT",
    "CURRENTFILE",
    "START",
    "FORUMMESSAGE",
    "MOVEWINDOW",
    "VERSION",
    "EXIT",
    "SELECTFOLDER",
    "OPENFOLDER",
    "FULLPATH",
    "DOWNLOADPROGRESS",
    "CHECKFILES",
  ]);

  const START_LIVE_SERVER = 1;
  const START_TEST_SERVER = 2;

  const CONFIG_MEMBERS = Object.freeze(["ClassicUOLauncherPath", "UltimaOnlinePath"]);

  // The two folder fields of the settings, by the number that the folder messages carry in Value.
  const FOLDER_FIELDS = Object.freeze(
    [
      { code: 1, prefix: "classicuo" },
      { code: 2, prefix: "ultima" },
    ].map(({ code, prefix }) => ({
      code,
      input: `${prefix}-path`,
      browse: `${prefix}-browse`,
      open: `${prefix}-open`,
      full: `${prefix}-full`,
    })),
  );

  // Foreign HTML never runs scripts here: the frame's sandbox has no allow-scripts and no allow-same-origin,
  // and the document carries its own policy on top. Popups may leave the sandbox so links open normally.
  const NEWS_SANDBOX = "allow-popups allow-popups-to-escape-sandbox";
  const NEWS_POLICY =
    "default-src 'none'; img-src http: https: data:; media-src http: https:; " +
    "style-src 'unsafe-inline'; font-src data:; form-action 'none'";
  const NEWS_STYLE = `
    :root { color-scheme: dark; }
    html { background: transparent; }
    body {
      margin: 0; padding: 14px 18px 18px;
      font: 14px/1.6 "Segoe UI", system-ui, Cantarell, "Noto Sans", "DejaVu Sans", sans-serif;
      color: #ece1cf; background: transparent; overflow-wrap: anywhere;
    }
    h1, h2, h3, h4 {
      font-family: "Palatino Linotype", Palatino, "P052", "Book Antiqua", Georgia, "DejaVu Serif", serif;
      color: #f3cf7a; line-height: 1.25; margin: 1em 0 0.4em;
    }
    h1 { font-size: 22px; } h2 { font-size: 19px; } h3 { font-size: 16px; }
    body > :first-child { margin-top: 0; }
    a { color: #f3cf7a; }
    img, video { max-width: 100%; height: auto; border-radius: 4px; }
    ul, ol { padding-left: 1.4em; }
    blockquote { margin: 0.8em 0; padding: 0.2em 1em; border-left: 3px solid #b5482f; color: #c9bca6; }
    pre, code { font-family: "DejaVu Sans Mono", "Liberation Mono", monospace; font-size: 12.5px; }
    pre { white-space: pre-wrap; background: rgba(0, 0, 0, 0.3); padding: 8px; border-radius: 4px; }
    table { border-collapse: collapse; } td, th { border: 1px solid rgba(217, 164, 65, 0.25); padding: 3px 8px; }
    hr { border: 0; border-top: 1px solid rgba(217, 164, 65, 0.25); }
    ::-webkit-scrollbar { width: 8px; }
    ::-webkit-scrollbar-thumb { border-radius: 4px; background: rgba(217, 164, 65, 0.3); }
  `;

  // The status list keeps the newest lines only; older ones drop away.
  const STATUS_LINE_LIMIT = 500;

  const URL_PATTERN = /\bhttps?:\/\/[^\s<>"']+/gi;
  const TRAILING_PUNCTUATION = /[.,;:!?'"»“”]+$/;

  const byId = (id) => document.getElementById(id);

  // ---- Bridge ----

  function send(type, { value = null, nextValue = null, message = null } = {}) {
    const text = JSON.stringify({ MessageType: type, Value: value, NextValue: nextValue, Message: message });
    const bridge = window.external;
    if (!bridge || typeof bridge.sendMessage !== "function") {
      console.warn("Keine Verbindung zum Launcher, Nachricht nicht gesendet:", text);
      return;
    }
    bridge.sendMessage(text);
  }

  function typeName(raw) {
    if (raw === undefined || raw === null) {
      return "READY";
    }
    if (typeof raw === "number" && Number.isInteger(raw)) {
      return MESSAGE_TYPES[raw] ?? null;
    }
    if (typeof raw === "string") {
      const name = raw.trim().toUpperCase();
      return MESSAGE_TYPES.includes(name) ? name : null;
    }
    return null;
  }

  function optionalInteger(raw) {
    return typeof raw === "number" && Number.isInteger(raw) ? raw : null;
  }

  function optionalText(raw) {
    return typeof raw === "string" ? raw : null;
  }

  // Members of a JSON object by name, without regard to letter case.
  function memberReader(object) {
    const members = new Map();
    for (const [key, value] of Object.entries(object)) {
      members.set(key.toLowerCase(), value);
    }
    return (name) => members.get(name.toLowerCase());
  }

  function isPlainObject(value) {
    return typeof value === "object" && value !== null && !Array.isArray(value);
  }

  // Reads one incoming text; yields null (after a warning) for anything that is not a message.
  function parseMessage(text) {
    if (typeof text !== "string") {
      console.warn("Nachricht vom Launcher ist kein Text und wird ignoriert:", text);
      return null;
    }
    let data;
    try {
      data = JSON.parse(text);
    } catch (error) {
      console.warn("Nachricht vom Launcher ist kein JSON und wird ignoriert:", text, error);
      return null;
    }
    if (!isPlainObject(data)) {
      console.warn("Nachricht vom Launcher ist kein JSON-Objekt und wird ignoriert:", text);
      return null;
    }
    const member = memberReader(data);
    const type = typeName(member("MessageType"));
    if (type === null) {
      console.warn("Unbekannte Nachrichtenart vom Launcher wird ignoriert:", text);
      return null;
    }
    return {
      type,
      value: optionalInteger(member("Value")),
      nextValue: optionalInteger(member("NextValue")),
      message: optionalText(member("Message")),
    };
  }

  // ---- Rendering ----

  // A synchronisation run sends thousands of messages a second: they change the state at once, and the
  // page shows the outcome at most once per animation frame.
  const frame = {
    scheduled: false,
    // Status lines not yet shown, the newest STATUS_LINE_LIMIT at most.
    lines: [],
    progressChanged: false,
  };

  function scheduleRender() {
    if (frame.scheduled) {
      return;
    }
    frame.scheduled = true;
    requestAnimationFrame(render);
  }

  function render() {
    frame.scheduled = false;
    if (frame.lines.length > 0) {
      const lines = frame.lines;
      frame.lines = [];
      showStatusLines(lines);
    }
    if (frame.progressChanged) {
      frame.progressChanged = false;
      renderProgress();
      renderAmounts();
    }
  }

  // ---- Status log ----

  const statusView = {
    list: null,
  };

  // The formatters are made once: making one per call costs more than everything else a status line
  // does, and a run sends thousands of lines. Lines of the same second share their text.
  const TIME_OF_DAY = new Intl.DateTimeFormat("de-DE", { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  const clock = { second: Number.NaN, text: "" };

  function timeOfDay() {
    const now = Date.now();
    const second = Math.floor(now / 1000);
    if (second !== clock.second) {
      clock.second = second;
      clock.text = TIME_OF_DAY.format(now);
    }
    return clock.text;
  }

  function safeLink(candidate) {
    try {
      const url = new URL(candidate);
      return url.protocol === "http:" || url.protocol === "https:" ? url : null;
    } catch {
      return null;
    }
  }

  // Strips punctuation that ends a sentence rather than the address, and a closing bracket without its opener.
  function trimUrl(candidate) {
    let url = candidate.replace(TRAILING_PUNCTUATION, "");
    while (/[)\]]$/.test(url)) {
      const closer = url.at(-1);
      const opener = closer === ")" ? "(" : "[";
      if (url.split(opener).length >= url.split(closer).length) {
        break;
      }
      url = url.slice(0, -1).replace(TRAILING_PUNCTUATION, "");
    }
    return url;
  }

  // Fills the element with the text, turning http and https addresses into links; never parses HTML.
  function appendTextWithLinks(element, text) {
    let position = 0;
    for (const match of text.matchAll(URL_PATTERN)) {
      const candidate = trimUrl(match[0]);
      const url = safeLink(candidate);
      if (url === null) {
        continue;
      }
      element.append(text.slice(position, match.index));
      const link = document.createElement("a");
      link.href = url.href;
      link.target = "_blank";
      link.rel = "noopener noreferrer";
      link.textContent = candidate;
      element.append(link);
      position = match.index + candidate.length;
    }
    element.append(text.slice(position));
  }

  function statusLineElement({ text, time }) {
    const line = document.createElement("div");
    line.className = "status-line";
    const timeElement = document.createElement("span");
    timeElement.className = "status-time";
    timeElement.textContent = time;
    const content = document.createElement("span");
    content.className = "status-text";
    appendTextWithLinks(content, text.replace(/\r\n?/g, "\n"));
    line.append(timeElement, content);
    return line;
  }

  // Appends the lines, drops the oldest beyond the limit and scrolls to the newest.
  function showStatusLines(lines) {
    const list = statusView.list;
    list.querySelector(".status-empty")?.remove();
    const added = document.createDocumentFragment();
    for (const line of lines) {
      added.append(statusLineElement(line));
    }
    list.append(added);
    let surplus = list.childElementCount - STATUS_LINE_LIMIT;
    while (surplus > 0) {
      list.firstElementChild.remove();
      surplus -= 1;
    }
    list.scrollTop = list.scrollHeight;
  }

  // The line keeps the time it arrived at, also when it is shown a frame later.
  function addStatusLine(text) {
    frame.lines.push({ text, time: timeOfDay() });
    if (frame.lines.length > STATUS_LINE_LIMIT) {
      frame.lines.splice(0, frame.lines.length - STATUS_LINE_LIMIT);
    }
    scheduleRender();
  }

  // ---- Progress of the file synchronisation ----

  const progress = {
    total: null,
    done: 0,
    lastFile: "",
  };

  function fileNameOf(path) {
    const parts = path.split(/[\\/]/).filter((part) => part !== "");
    return parts.length > 0 ? parts[parts.length - 1] : path;
  }

  function showCurrentFile(name, path) {
    byId("current-file-name").textContent = name;
    const pathElement = byId("current-file");
    pathElement.replaceChildren();
    pathElement.title = path;
    if (path !== "") {
      // Kept left to right inside the right-to-left box that puts the ellipsis in front of long paths.
      const ltr = document.createElement("span");
      ltr.dir = "ltr";
      ltr.textContent = path;
      pathElement.append(ltr);
    }
  }

  function renderProgress() {
    const { total, done } = progress;
    const container = byId("progress");
    const bar = byId("progress-bar");
    const known = total !== null;
    const complete = known && done >= total;
    const share = !known ? 0 : total === 0 ? 1 : Math.min(1, done / total);

    container.dataset.state = complete ? "complete" : "running";
    byId("progress-count").textContent = `${done} / ${known ? total : "?"}`;
    byId("progress-fill").style.width = `${(share * 100).toFixed(2)}%`;
    bar.setAttribute("aria-valuemax", String(known ? total : 0));
    bar.setAttribute("aria-valuenow", String(known ? Math.min(done, total) : done));

    if (complete) {
      byId("progress-label").textContent = "Dateiabgleich fertig";
      const summary = total === 0 ? "Keine Dateien abzugleichen" : `Alle ${total} Dateien geprüft`;
      showCurrentFile(summary, progress.lastFile);
    } else {
      byId("progress-label").textContent = "Dateiabgleich läuft";
      if (progress.lastFile === "") {
        showCurrentFile("Abgleich beginnt …", "");
      } else {
        showCurrentFile(fileNameOf(progress.lastFile), progress.lastFile);
      }
    }
  }

  // ---- Data amounts of the file synchronisation ----

  const amounts = {
    report: null,
  };

  const UNITS = ["B", "KB", "MB", "GB", "TB"];
  // By the number of fraction digits.
  const AMOUNT_FORMATS = [0, 1].map((digits) => new Intl.NumberFormat("de-DE", { maximumFractionDigits: digits }));

  // Decimal units, as file managers show sizes: "412 MB", "1,3 GB".
  function formatBytes(bytes) {
    let value = Math.max(0, bytes);
    let unit = 0;
    while (value >= 1000 && unit < UNITS.length - 1) {
      value /= 1000;
      unit += 1;
    }
    const digits = unit === 0 || value >= 10 ? 0 : 1;
    return `${AMOUNT_FORMATS[digits].format(value)} ${UNITS[unit]}`;
  }

  function formatDuration(seconds) {
    const whole = Math.max(0, Math.round(seconds));
    if (whole < 60) {
      return `${whole} s`;
    }
    const minutes = Math.floor(whole / 60);
    if (minutes < 60) {
      return `${minutes} min ${String(whole % 60).padStart(2, "0")} s`;
    }
    return `${Math.floor(minutes / 60)} h ${String(minutes % 60).padStart(2, "0")} min`;
  }

  // The launcher's report: {downloaded, speed, handled, total, remainingSeconds, file, fileDownloaded,
  // fileSize}; anything else is ignored.
  function readAmounts(text) {
    let report;
    try {
      report = JSON.parse(text ?? "");
    } catch {
      return null;
    }
    if (!isPlainObject(report)) {
      return null;
    }
    const number = (name) => (Number.isFinite(report[name]) ? report[name] : 0);
    return {
      downloaded: number("downloaded"),
      speed: number("speed"),
      remainingSeconds: Number.isFinite(report.remainingSeconds) ? report.remainingSeconds : -1,
      file: typeof report.file === "string" ? report.file : "",
      fileDownloaded: number("fileDownloaded"),
      fileSize: number("fileSize"),
    };
  }

  function renderAmounts() {
    const report = amounts.report;
    const line = byId("progress-amounts");
    const fileLine = byId("progress-large-file");
    if (report === null) {
      line.textContent = "";
      fileLine.textContent = "";
      return;
    }
    let text = `${formatBytes(report.downloaded)} geladen · ${formatBytes(report.speed)}/s`;
    if (report.remainingSeconds >= 0) {
      text += ` · noch etwa ${formatDuration(report.remainingSeconds)}`;
    }
    line.textContent = text;
    if (report.file !== "" && report.fileSize > 0) {
      const share = Math.min(100, Math.floor((report.fileDownloaded / report.fileSize) * 100));
      fileLine.textContent =
        `${fileNameOf(report.file)}: ${formatBytes(report.fileDownloaded)} von ${formatBytes(report.fileSize)} (${share} %)`;
    } else {
      fileLine.textContent = "";
    }
  }

  function onDownloadProgress(text) {
    const report = readAmounts(text);
    if (report !== null) {
      amounts.report = report;
      progressChanged();
    }
  }

  function progressChanged() {
    frame.progressChanged = true;
    scheduleRender();
  }

  function onFileCount(value) {
    progress.total = Math.max(0, value ?? 0);
    progress.done = 0;
    progress.lastFile = "";
    amounts.report = null;
    progressChanged();
  }

  function onCurrentFile(value, path) {
    progress.done += value ?? 1;
    progress.lastFile = path ?? "";
    progressChanged();
  }

  // ---- Settings ----

  let lastConfiguration = { ClassicUOLauncherPath: "", UltimaOnlinePath: "" };

  function onConfiguration(text) {
    if (text === null) {
      console.warn("Konfiguration ohne Inhalt wird ignoriert");
      return;
    }
    let data;
    try {
      data = JSON.parse(text);
    } catch (error) {
      console.warn("Konfiguration ist kein JSON und wird ignoriert:", text, error);
      return;
    }
    if (!isPlainObject(data)) {
      console.warn("Konfiguration ist kein JSON-Objekt und wird ignoriert:", text);
      return;
    }
    const member = memberReader(data);
    const configuration = {};
    for (const name of CONFIG_MEMBERS) {
      const value = member(name);
      configuration[name] = typeof value === "string" ? value : "";
    }
    lastConfiguration = configuration;
  }

  function settingsOpen() {
    return byId("settings-dialog").open;
  }

  function folderField(code) {
    return FOLDER_FIELDS.find((field) => field.code === code) ?? null;
  }

  function fieldText(field) {
    return byId(field.input).value.trim();
  }

  // The full path under each field comes from the launcher, which resolves relative paths against its
  // own folder. One question per field is on its way at a time; an answer to a text that has changed
  // meanwhile is dropped and the current text is asked for.
  const fullPathRequests = new Map(FOLDER_FIELDS.map((field) => [field.code, { number: 0, asked: null, waiting: false }]));

  // The line keeps its height while it is empty, so the controls below it stay in place.
  function showFullPath(field, path) {
    const line = byId(field.full);
    if (path === null) {
      line.replaceChildren();
      return;
    }
    const value = document.createElement("span");
    value.className = "full-path";
    value.dir = "ltr";
    value.textContent = path;
    line.replaceChildren("Vollständiger Pfad: ", value);
  }

  function requestFullPath(field) {
    const request = fullPathRequests.get(field.code);
    const text = fieldText(field);
    if (text === "") {
      showFullPath(field, null);
      return;
    }
    if (request.waiting) {
      return;
    }
    request.number += 1;
    request.asked = text;
    request.waiting = true;
    send("FULLPATH", { value: field.code, nextValue: request.number, message: text });
  }

  function onFullPath(message) {
    const field = folderField(message.value);
    const request = field && fullPathRequests.get(field.code);
    if (!request || !request.waiting || message.nextValue !== request.number) {
      return;
    }
    request.waiting = false;
    if (fieldText(field) === request.asked) {
      showFullPath(field, message.message);
    } else {
      requestFullPath(field);
    }
  }

  function onFolderSelected(message) {
    const field = folderField(message.value);
    if (!field || message.message === null || !settingsOpen()) {
      return;
    }
    byId(field.input).value = message.message;
    requestFullPath(field);
  }

  function showSettingsStatus(text) {
    byId("settings-status").textContent = text;
  }

  function openSettings() {
    const dialog = byId("settings-dialog");
    if (dialog.open) {
      return;
    }
    byId("classicuo-path").value = lastConfiguration.ClassicUOLauncherPath;
    byId("ultima-path").value = lastConfiguration.UltimaOnlinePath;
    showSettingsStatus("");
    for (const field of FOLDER_FIELDS) {
      // A question left unanswered by an earlier opening must not block this one's.
      fullPathRequests.get(field.code).waiting = false;
      showFullPath(field, null);
      requestFullPath(field);
    }
    if (typeof dialog.showModal === "function") {
      dialog.showModal();
    } else {
      dialog.setAttribute("open", "");
    }
    byId("classicuo-path").focus();
  }

  function closeSettings() {
    const dialog = byId("settings-dialog");
    if (typeof dialog.close === "function") {
      dialog.close();
    } else {
      dialog.removeAttribute("open");
    }
  }

  function saveSettings(event) {
    event.preventDefault();
    const configuration = {
      ClassicUOLauncherPath: byId("classicuo-path").value.trim(),
      UltimaOnlinePath: byId("ultima-path").value.trim(),
    };
    send("CONFIGURATION", { message: JSON.stringify(configuration) });
    closeSettings();
  }

  // The LOGIN sequence with every client file read anew; the dialog closes so that its lines are seen.
  function checkFiles() {
    send("CHECKFILES");
    closeSettings();
  }

  function wireFolderField(field) {
    byId(field.input).addEventListener("input", () => requestFullPath(field));
    byId(field.browse).addEventListener("click", () =>
      send("SELECTFOLDER", { value: field.code, message: fieldText(field) }),
    );
    byId(field.open).addEventListener("click", () =>
      send("OPENFOLDER", { value: field.code, message: fieldText(field) }),
    );
  }

  // ---- News ----

  function newsDocument(html) {
    return (
      '<!DOCTYPE html><html lang="de"><head><meta charset="utf-8">' +
      `<meta http-equiv="Content-Security-Policy" content="${NEWS_POLICY}">` +
      '<base target="_blank">' +
      `<style>${NEWS_STYLE}</style></head><body>${html}</body></html>`
    );
  }

  function showNews(html) {
    const news = byId("news");
    const placeholder = byId("news-placeholder");
    let frame = news.querySelector("iframe");
    if (html === null || html.trim() === "") {
      frame?.remove();
      placeholder.textContent = "Zurzeit gibt es keine Neuigkeiten.";
      placeholder.hidden = false;
      return;
    }
    if (!frame) {
      frame = document.createElement("iframe");
      frame.setAttribute("sandbox", NEWS_SANDBOX);
      frame.setAttribute("referrerpolicy", "no-referrer");
      frame.title = "Neuigkeiten aus dem Forum";
      frame.srcdoc = newsDocument(html);
      news.append(frame);
    } else {
      frame.srcdoc = newsDocument(html);
    }
    placeholder.hidden = true;
  }

  // ---- Version ----

  function showVersion(version) {
    const element = byId("version");
    element.textContent = version ? `Version ${version}` : "";
    element.hidden = !version;
  }

  // ---- Moving the window by dragging the title bar ----

  function enableWindowDrag(titleBar) {
    let drag = null;

    function sendPendingMove() {
      if (drag === null) {
        return;
      }
      drag.frame = 0;
      const dx = Math.round(drag.x - drag.sentX);
      const dy = Math.round(drag.y - drag.sentY);
      if (dx === 0 && dy === 0) {
        return;
      }
      drag.sentX += dx;
      drag.sentY += dy;
      send("MOVEWINDOW", { value: dx, nextValue: dy });
    }

    function endDrag(event) {
      if (drag === null || event.pointerId !== drag.pointerId) {
        return;
      }
      if (drag.frame !== 0) {
        cancelAnimationFrame(drag.frame);
      }
      sendPendingMove();
      drag = null;
      titleBar.classList.remove("dragging");
      if (titleBar.hasPointerCapture(event.pointerId)) {
        titleBar.releasePointerCapture(event.pointerId);
      }
    }

    titleBar.addEventListener("pointerdown", (event) => {
      if (event.button !== 0 || drag !== null || event.target.closest("button")) {
        return;
      }
      event.preventDefault();
      titleBar.setPointerCapture(event.pointerId);
      titleBar.classList.add("dragging");
      drag = {
        pointerId: event.pointerId,
        x: event.screenX,
        y: event.screenY,
        sentX: event.screenX,
        sentY: event.screenY,
        frame: 0,
      };
    });

    titleBar.addEventListener("pointermove", (event) => {
      if (drag === null || event.pointerId !== drag.pointerId) {
        return;
      }
      // Screen coordinates: they stay true while the window moves under the pointer.
      drag.x = event.screenX;
      drag.y = event.screenY;
      if (drag.frame === 0) {
        drag.frame = requestAnimationFrame(sendPendingMove);
      }
    });

    titleBar.addEventListener("pointerup", endDrag);
    titleBar.addEventListener("pointercancel", endDrag);
    titleBar.addEventListener("lostpointercapture", endDrag);
  }

  // ---- Incoming messages ----

  const handlers = {
    MESSAGE: (message) => {
      if (message.message !== null) {
        addStatusLine(message.message);
        // The status list lies behind the open settings; their own line shows what the launcher says.
        if (settingsOpen()) {
          showSettingsStatus(message.message);
        }
      }
    },
    FILECOUNT: (message) => onFileCount(message.value),
    CURRENTFILE: (message) => onCurrentFile(message.value, message.message),
    DOWNLOADPROGRESS: (message) => onDownloadProgress(message.message),
    CONFIGURATION: (message) => onConfiguration(message.message),
    FORUMMESSAGE: (message) => showNews(message.message),
    VERSION: (message) => showVersion(message.message),
    SELECTFOLDER: onFolderSelected,
    FULLPATH: onFullPath,
  };

  function receive(text) {
    const message = parseMessage(text);
    if (message === null) {
      return;
    }
    const handler = handlers[message.type];
    if (!handler) {
      console.warn("Nachrichtenart ist für die Seite nicht vorgesehen und wird ignoriert:", message.type);
      return;
    }
    try {
      handler(message);
    } catch (error) {
      console.warn("Nachricht vom Launcher konnte nicht angezeigt werden:", text, error);
    }
  }

  // ---- Start ----

  let started = false;

  function wireControls() {
    byId("exit-button").addEventListener("click", () => send("EXIT"));
    byId("settings-button").addEventListener("click", openSettings);
    byId("settings-cancel").addEventListener("click", closeSettings);
    byId("settings-form").addEventListener("submit", saveSettings);
    byId("settings-check-files").addEventListener("click", checkFiles);
    for (const field of FOLDER_FIELDS) {
      wireFolderField(field);
    }
    byId("login-button").addEventListener("click", () => send("LOGIN"));
    byId("start-live").addEventListener("click", () => send("START", { value: START_LIVE_SERVER }));
    byId("start-test").addEventListener("click", () => send("START", { value: START_TEST_SERVER }));
    enableWindowDrag(byId("title-bar"));
  }

  function start() {
    if (started) {
      return;
    }
    started = true;

    statusView.list = byId("status");
    const empty = document.createElement("p");
    empty.className = "status-empty";
    empty.textContent = "Noch keine Meldungen.";
    statusView.list.append(empty);

    wireControls();

    const bridge = window.external;
    if (bridge && typeof bridge.receiveMessage === "function") {
      bridge.receiveMessage(receive);
    } else {
      console.warn("Keine Verbindung zum Launcher: Nachrichten können nicht empfangen werden");
    }
    send("READY");
  }

  if (document.readyState === "loading") {
    document.addEventListener("DOMContentLoaded", start, { once: true });
  } else {
    start();
  }
})();
