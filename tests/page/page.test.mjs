// Tests of the launcher page (wwwroot) in headless Chromium, with a stand-in for the window's bridge.
//
// Environment:
//   RODAZUVAVI_WWWROOT      folder of the page (default: the repository's wwwroot)
//   PAGE_TEST_OUTPUT_DIR    where the screenshots go (default: a temporary folder)
//   CHROMIUM_PATH           the browser (default: /usr/bin/chromium)
import { test, before, after, describe } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { mkdir, mkdtemp, rm } from "node:fs/promises";
import os from "node:os";
import path from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
const wwwroot = path.resolve(process.env.RODAZUVAVI_WWWROOT ?? path.join(here, "..", "..", "wwwroot"));
const chromiumPath = process.env.CHROMIUM_PATH ?? "/usr/bin/chromium";
const pageUrl = pathToFileURL(path.join(wwwroot, "index.html")).href;
// Where the window test clicks the page's controls.
const pageControls = JSON.parse(readFileSync(path.join(here, "..", "testkit", "page-controls.json"), "utf8"));
const WIDTH = 1024;
const HEIGHT = 800;

// A missing module or browser is a failure, never a skip.
let chromium;
try {
  ({ chromium } = await import("playwright-core"));
} catch (error) {
  throw new Error(`playwright-core is not installed: run "npm ci" in ${here}`, { cause: error });
}
let axeSource;
try {
  axeSource = readFileSync(path.join(here, "node_modules", "axe-core", "axe.min.js"), "utf8");
} catch (error) {
  throw new Error(`axe-core is not installed: run "npm ci" in ${here}`, { cause: error });
}
if (!existsSync(chromiumPath)) {
  throw new Error(`Chromium not found at ${chromiumPath}`);
}
if (!existsSync(path.join(wwwroot, "index.html"))) {
  throw new Error(`No index.html in ${wwwroot}`);
}

// Runs in the page before its own scripts: records what the page sends and lets the test deliver texts.
function installBridgeStandIn() {
  if (window !== window.top) {
    return;
  }
  const sent = [];
  const receivers = [];
  const bridge = {
    sendMessage(text) {
      sent.push({ text: String(text), receiversAtSend: receivers.length });
    },
    receiveMessage(callback) {
      receivers.push(callback);
    },
  };
  Object.defineProperty(window, "external", { value: bridge, configurable: true });
  window.__bridge = {
    sent,
    deliver(text) {
      for (const receiver of receivers) {
        receiver(text);
      }
    },
  };
}

// A message as the launcher writes it: all four members, indented.
function launcherText(type, { value = null, nextValue = null, message = null } = {}) {
  return JSON.stringify({ MessageType: type, Value: value, NextValue: nextValue, Message: message }, null, 2);
}

let context;
let userDataDir;
let outputDir;

before(async () => {
  userDataDir = await mkdtemp(path.join(os.tmpdir(), "page-test-profile-"));
  outputDir = process.env.PAGE_TEST_OUTPUT_DIR ?? (await mkdtemp(path.join(os.tmpdir(), "page-test-output-")));
  await mkdir(outputDir, { recursive: true });
  // A fresh profile folder of our own for every run.
  context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    viewport: { width: WIDTH, height: HEIGHT },
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
});

after(async () => {
  await context?.close();
  await rm(userDataDir, { recursive: true, force: true });
});

async function openPage() {
  const page = await context.newPage();
  const pageErrors = [];
  page.on("pageerror", (error) => pageErrors.push(error));
  await page.addInitScript(installBridgeStandIn);
  await page.goto(pageUrl);
  await page.waitForFunction(() => window.__bridge.sent.length > 0);
  return { page, pageErrors };
}

async function sentMessages(page) {
  const sent = await page.evaluate(() => window.__bridge.sent.map((entry) => entry.text));
  return sent.map((text) => JSON.parse(text));
}

// Resolves in the next animation frame, after the callbacks the page asked for in it.
async function nextFrame(page) {
  await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => resolve())));
}

// Delivers the text and waits for the frame that shows it.
async function deliver(page, text) {
  await page.evaluate((value) => window.__bridge.deliver(value), text);
  await nextFrame(page);
}

// Delivers the texts at once, as one batch of the window does, and yields what the page showed right
// after the last one, before any frame could render.
async function deliverBurst(page, texts) {
  return page.evaluate((values) => {
    for (const value of values) {
      window.__bridge.deliver(value);
    }
    return {
      count: document.getElementById("progress-count").textContent,
      lines: document.querySelectorAll("#status .status-line").length,
    };
  }, texts);
}

async function statusTexts(page) {
  return page.$$eval("#status .status-line .status-text", (lines) => lines.map((line) => line.textContent));
}

describe("launcher page", () => {
  test("sends READY exactly once, after registering its receiver, and shows placeholders", async () => {
    const { page, pageErrors } = await openPage();
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));

    const sent = await page.evaluate(() => window.__bridge.sent);
    assert.equal(sent.length, 1);
    assert.deepEqual(JSON.parse(sent[0].text), { MessageType: "READY", Value: null, NextValue: null, Message: null });
    assert.ok(sent[0].receiversAtSend >= 1, "READY was sent before the receiver was registered");

    assert.equal(await page.locator("#news iframe").count(), 0);
    assert.ok(await page.locator("#news-placeholder").isVisible());
    assert.equal(await page.locator("#version").isVisible(), false);
    assert.deepEqual(pageErrors, []);
    await page.close();
  });

  test("shows the launcher version", async () => {
    const { page } = await openPage();
    await deliver(page, launcherText("VERSION", { message: "1.0.0.0" }));
    assert.ok(await page.locator("#version").isVisible());
    assert.match(await page.locator("#version").textContent(), /1\.0\.0\.0/);
    await page.close();
  });

  test("lists status lines in order as text and keeps the newest in view", async () => {
    const { page } = await openPage();
    const lines = Array.from({ length: 40 }, (_, index) => `Zeile ${index + 1}`);
    lines.push('<b>fett</b> & <img src="x" onerror="window.__injected = true">');
    lines.push("Erste Zeile\nZweite Zeile");
    for (const line of lines) {
      await deliver(page, launcherText("MESSAGE", { message: line }));
    }

    assert.deepEqual(await statusTexts(page), lines);
    assert.equal(await page.locator("#status b, #status img").count(), 0);
    assert.equal(await page.evaluate(() => window.__injected), undefined);
    const lastLine = page.locator("#status .status-line .status-text").last();
    assert.equal(await lastLine.evaluate((element) => element.innerText), "Erste Zeile\nZweite Zeile");

    await page.waitForFunction(() => {
      const status = document.getElementById("status");
      return status.scrollHeight > status.clientHeight && status.scrollTop + status.clientHeight >= status.scrollHeight - 1;
    });
    const inView = await page.evaluate(() => {
      const status = document.getElementById("status").getBoundingClientRect();
      const newest = document.querySelector("#status .status-line:last-child").getBoundingClientRect();
      return newest.top >= status.top - 1 && newest.bottom <= status.bottom + 1;
    });
    assert.ok(inView, "the newest line is not scrolled into view");
    await page.close();
  });

  test("keeps only the newest 500 status lines, also across bursts", async () => {
    const { page, pageErrors } = await openPage();
    const lines = Array.from({ length: 1300 }, (_, index) => `Datei ${index + 1} geprüft`);
    await deliverBurst(page, lines.slice(0, 1200).map((line) => launcherText("MESSAGE", { message: line })));
    await nextFrame(page);
    assert.deepEqual(await statusTexts(page), lines.slice(700, 1200));

    for (const line of lines.slice(1200)) {
      await deliver(page, launcherText("MESSAGE", { message: line }));
    }
    assert.deepEqual(await statusTexts(page), lines.slice(800));
    assert.equal(await page.locator("#status .status-empty").count(), 0);
    assert.deepEqual(pageErrors, []);
    await page.close();
  });

  test("renders a burst of messages in the next frame, not message by message", async () => {
    const { page, pageErrors } = await openPage();
    const files = Array.from({ length: 400 }, (_, index) => `/spiel/Varnholm/client/datei${index}.mul`);
    const burst = [launcherText("FILECOUNT", { value: files.length })];
    for (const [index, file] of files.entries()) {
      burst.push(launcherText("CURRENTFILE", { value: 1, message: file }));
      if (index % 100 === 99) {
        burst.push(launcherText("MESSAGE", { message: `${index + 1} Dateien geprüft` }));
      }
    }

    const rightAfter = await deliverBurst(page, burst);
    assert.deepEqual(rightAfter, { count: "– / –", lines: 0 });

    await nextFrame(page);
    assert.equal(await page.locator("#progress-count").textContent(), "400 / 400");
    assert.equal(await page.locator("#progress").getAttribute("data-state"), "complete");
    assert.equal(await page.locator("#current-file").textContent(), files.at(-1));
    assert.deepEqual(await statusTexts(page), ["100 Dateien geprüft", "200 Dateien geprüft", "300 Dateien geprüft", "400 Dateien geprüft"]);
    assert.deepEqual(pageErrors, []);
    await page.close();
  });

  test("turns http and https addresses in status lines into links, nothing else", async () => {
    const cases = [
      {
        line: "Hilfe unter https://varnholm.example/hilfe.",
        links: [{ href: "https://varnholm.example/hilfe", text: "https://varnholm.example/hilfe" }],
      },
      {
        line: "(siehe http://a.example/b) und http://c.example/d?e=1&f=2",
        links: [
          { href: "http://a.example/b", text: "http://a.example/b" },
          { href: "http://c.example/d?e=1&f=2", text: "http://c.example/d?e=1&f=2" },
        ],
      },
      { line: "javascript:alert(1) und ftp://dateien.example/x und data:text/html,x", links: [] },
    ];
    const { page } = await openPage();
    for (const { line, links } of cases) {
      await deliver(page, launcherText("MESSAGE", { message: line }));
      const lineElement = page.locator("#status .status-line .status-text").last();
      assert.equal(await lineElement.textContent(), line);
      const found = await lineElement.locator("a").evaluateAll((anchors) =>
        anchors.map((a) => ({ href: a.href, text: a.textContent, target: a.target, rel: a.rel })),
      );
      assert.deepEqual(
        found.map(({ href, text }) => ({ href, text })),
        links,
        line,
      );
      for (const anchor of found) {
        assert.equal(anchor.target, "_blank");
        assert.match(anchor.rel, /noopener/);
      }
    }
    await page.close();
  });

  test("counts the files of a synchronisation run and shows the current file as text", async () => {
    const { page } = await openPage();
    const count = () => page.locator("#progress-count").textContent();
    const state = () => page.locator("#progress").getAttribute("data-state");
    const fill = () => page.locator("#progress-fill").evaluate((element) => parseFloat(element.style.width));

    await deliver(page, launcherText("FILECOUNT", { value: 3 }));
    assert.equal(await count(), "0 / 3");
    assert.equal(await state(), "running");

    const files = ["/spiel/Varnholm/client/art.mul", "/spiel/Varnholm/client/<b>karte</b>.mul", "/spiel/x/y.uop"];
    await deliver(page, launcherText("CURRENTFILE", { value: 1, message: files[0] }));
    assert.equal(await count(), "1 / 3");
    assert.equal(await page.locator("#current-file").textContent(), files[0]);
    assert.equal(await page.locator("#current-file-name").textContent(), "art.mul");

    // The kind may also come as its number.
    await deliver(page, JSON.stringify({ MessageType: 5, Value: 1, NextValue: null, Message: files[1] }));
    assert.equal(await count(), "2 / 3");
    assert.equal(await page.locator("#current-file").textContent(), files[1]);
    assert.equal(await page.locator("#progress b").count(), 0);
    assert.equal(await state(), "running");

    await deliver(page, launcherText("CURRENTFILE", { value: 1, message: files[2] }));
    assert.equal(await count(), "3 / 3");
    assert.equal(await state(), "complete");
    assert.equal(await fill(), 100);

    await deliver(page, JSON.stringify({ MessageType: 4, Value: 2 }));
    assert.equal(await count(), "0 / 2");
    assert.equal(await state(), "running");
    assert.equal(await fill(), 0);

    await deliver(page, launcherText("FILECOUNT", { value: 0 }));
    assert.equal(await count(), "0 / 0");
    assert.equal(await state(), "complete");
    await page.close();
  });

  describe("settings dialog", () => {
    const received = { ClassicUOLauncherPath: "./Varnholm", UltimaOnlinePath: "/home/spieler/Ultima Online" };

    async function pageWithConfiguration() {
      const opened = await openPage();
      await deliver(opened.page, launcherText("CONFIGURATION", { message: JSON.stringify(received, null, 2) }));
      return opened;
    }

    async function fieldValues(page) {
      return {
        ClassicUOLauncherPath: await page.locator("#classicuo-path").inputValue(),
        UltimaOnlinePath: await page.locator("#ultima-path").inputValue(),
      };
    }

    test("shows the received configuration and saves exactly the two folders", async () => {
      const { page } = await pageWithConfiguration();
      assert.equal(await page.locator("#settings-dialog").isVisible(), false);

      await page.click("#settings-button");
      assert.ok(await page.locator("#settings-dialog").isVisible());
      assert.deepEqual(await fieldValues(page), received);

      await page.fill("#ultima-path", "/daten/Ultima Online");
      await page.click("text=Speichern");

      const sent = (await sentMessages(page)).filter((message) => message.MessageType !== "FULLPATH");
      assert.equal(sent.length, 2);
      const saved = sent[1];
      assert.equal(saved.MessageType, "CONFIGURATION");
      assert.deepEqual(JSON.parse(saved.Message), {
        ClassicUOLauncherPath: "./Varnholm",
        UltimaOnlinePath: "/daten/Ultima Online",
      });
      assert.deepEqual(Object.keys(JSON.parse(saved.Message)), ["ClassicUOLauncherPath", "UltimaOnlinePath"]);
      assert.equal(await page.locator("#settings-dialog").isVisible(), false);
      await page.close();
    });

    test("Abbrechen closes without sending and drops the edits", async () => {
      const { page } = await pageWithConfiguration();
      await page.click("#settings-button");
      await page.fill("#classicuo-path", "/woanders");
      await page.click("text=Abbrechen");

      assert.equal(await page.locator("#settings-dialog").isVisible(), false);
      assert.deepEqual(
        (await sentMessages(page)).map((message) => message.MessageType).filter((type) => type !== "FULLPATH"),
        ["READY"],
      );

      await page.click("#settings-button");
      assert.deepEqual(await fieldValues(page), received);
      await page.close();
    });

    // The FULLPATH questions the page sent, oldest first.
    async function fullPathQuestions(page) {
      return (await sentMessages(page)).filter((message) => message.MessageType === "FULLPATH");
    }

    async function answerFullPath(page, question, fullPath) {
      await deliver(
        page,
        launcherText("FULLPATH", { value: question.Value, nextValue: question.NextValue, message: fullPath }),
      );
    }

    async function shownFullPath(page, id) {
      return page.locator(`#${id}`).evaluate((line) => (line.textContent === "" ? null : line.textContent));
    }

    const fields = [
      { code: 1, input: "classicuo-path", browse: "classicuo-browse", open: "classicuo-open", full: "classicuo-full", member: "ClassicUOLauncherPath" },
      { code: 2, input: "ultima-path", browse: "ultima-browse", open: "ultima-open", full: "ultima-full", member: "UltimaOnlinePath" },
    ];

    test("Durchsuchen… asks the launcher for a folder; the chosen one fills the field, unsaved until Speichern", async () => {
      for (const field of fields) {
        const { page, pageErrors } = await pageWithConfiguration();
        await page.click("#settings-button");
        await page.fill(`#${field.input}`, "  ./bearbeitet  ");
        await page.click(`#${field.browse}`);
        assert.deepEqual((await sentMessages(page)).at(-1), {
          MessageType: "SELECTFOLDER",
          Value: field.code,
          NextValue: null,
          Message: "./bearbeitet",
        });

        // Cancelled: nothing changes.
        await deliver(page, launcherText("SELECTFOLDER", { value: field.code }));
        assert.equal(await page.locator(`#${field.input}`).inputValue(), "  ./bearbeitet  ");

        const chosen = "/home/spieler/Spiele/Ultima Online Classic";
        await deliver(page, launcherText("SELECTFOLDER", { value: field.code, message: chosen }));
        assert.equal(await page.locator(`#${field.input}`).inputValue(), chosen);
        const other = fields.find((candidate) => candidate !== field);
        assert.equal(await page.locator(`#${other.input}`).inputValue(), received[other.member]);
        // Once the question on its way for this field is answered, the page asks for the chosen folder's
        // full path. Nothing is saved yet.
        const onItsWay = (await fullPathQuestions(page)).filter((question) => question.Value === field.code).at(-1);
        await answerFullPath(page, onItsWay, "/veraltet");
        assert.equal((await fullPathQuestions(page)).at(-1).Message, chosen);
        assert.ok(!(await sentMessages(page)).some((message) => message.MessageType === "CONFIGURATION"));

        await page.click("text=Speichern");
        const saved = (await sentMessages(page)).at(-1);
        assert.equal(saved.MessageType, "CONFIGURATION");
        assert.deepEqual(JSON.parse(saved.Message), { ...received, [field.member]: chosen });
        assert.deepEqual(pageErrors, []);
        await page.close();
      }
    });

    test("Dateien prüfen asks for the login with every file checked and shows its lines", async () => {
      const { page, pageErrors } = await pageWithConfiguration();
      await page.click("#settings-button");
      await page.fill("#ultima-path", "/nicht/gespeichert");
      await page.click("text=Dateien prüfen");

      const sent = (await sentMessages(page)).filter((message) => message.MessageType !== "FULLPATH");
      assert.deepEqual(sent.at(-1), { MessageType: "CHECKFILES", Value: null, NextValue: null, Message: null });
      assert.equal(sent.filter((message) => message.MessageType === "CONFIGURATION").length, 0, "nothing is saved");
      assert.equal(await page.locator("#settings-dialog").isVisible(), false);
      // The run's lines and counts reach the page as a LOGIN's do.
      await deliver(page, launcherText("FILECOUNT", { value: 1 }));
      await deliver(page, launcherText("MESSAGE", { message: "Dateiabgleich abgeschlossen" }));
      assert.equal((await statusTexts(page)).at(-1), "Dateiabgleich abgeschlossen");
      assert.deepEqual(pageErrors, []);
      await page.close();
    });

    test("a chosen folder for an unknown field or a closed dialog changes nothing", async () => {
      const { page } = await pageWithConfiguration();
      await deliver(page, launcherText("SELECTFOLDER", { value: 2, message: "/zu/spät" }));
      await page.click("#settings-button");
      await deliver(page, launcherText("SELECTFOLDER", { value: 3, message: "/unbekannt" }));
      assert.deepEqual(await fieldValues(page), received);
      await page.close();
    });

    test("Ordner öffnen asks the launcher to open the field's folder", async () => {
      const { page } = await pageWithConfiguration();
      await page.click("#settings-button");
      for (const field of fields) {
        await page.click(`#${field.open}`);
        assert.deepEqual((await sentMessages(page)).at(-1), {
          MessageType: "OPENFOLDER",
          Value: field.code,
          NextValue: null,
          Message: received[field.member],
        });
      }
      // The launcher's answer shows in the dialog, whose backdrop hides the status list.
      const line = "Der Ordner für Ultima Online '/home/spieler/Ultima Online' existiert nicht. Beim Speichern wird er angelegt.";
      await deliver(page, launcherText("MESSAGE", { message: line }));
      assert.equal(await page.locator("#settings-status").textContent(), line);
      assert.equal((await statusTexts(page)).at(-1), line);
      await page.close();
    });

    test("shows under each field the full path that the launcher resolves", async () => {
      const { page, pageErrors } = await pageWithConfiguration();
      await page.click("#settings-button");
      const [launcherQuestion, clientQuestion] = await fullPathQuestions(page);
      assert.deepEqual(
        [launcherQuestion, clientQuestion].map(({ Value, Message }) => ({ Value, Message })),
        [
          { Value: 1, Message: "./Varnholm" },
          { Value: 2, Message: "/home/spieler/Ultima Online" },
        ],
      );
      for (const question of [launcherQuestion, clientQuestion]) {
        assert.ok(Number.isInteger(question.NextValue), JSON.stringify(question));
      }
      assert.equal(await shownFullPath(page, "classicuo-full"), null);

      await answerFullPath(page, launcherQuestion, "/spiele/launcher/Varnholm");
      await answerFullPath(page, clientQuestion, "/home/spieler/Ultima Online");
      assert.equal(await shownFullPath(page, "classicuo-full"), "Vollständiger Pfad: /spiele/launcher/Varnholm");
      assert.equal(await shownFullPath(page, "ultima-full"), "Vollständiger Pfad: /home/spieler/Ultima Online");

      // Typing while a question is on its way asks once more, for the latest text, when the answer comes;
      // the answer to the older text is not shown.
      await page.locator("#classicuo-path").fill("./Var");
      await page.locator("#classicuo-path").pressSequentially("nholm/neu");
      const whileTyping = (await fullPathQuestions(page)).slice(2);
      assert.deepEqual(whileTyping.map((question) => question.Message), ["./Var"]);
      await answerFullPath(page, whileTyping[0], "/spiele/launcher/Var");
      assert.equal(await shownFullPath(page, "classicuo-full"), "Vollständiger Pfad: /spiele/launcher/Varnholm");
      const latest = (await fullPathQuestions(page)).at(-1);
      assert.equal(latest.Message, "./Varnholm/neu");
      assert.notEqual(latest.NextValue, whileTyping[0].NextValue);
      // An answer to a question that is not the latest is dropped.
      await answerFullPath(page, whileTyping[0], "/veraltet");
      await answerFullPath(page, latest, "/spiele/launcher/Varnholm/neu");
      assert.equal(await shownFullPath(page, "classicuo-full"), "Vollständiger Pfad: /spiele/launcher/Varnholm/neu");

      // An emptied field shows no path.
      await page.locator("#ultima-path").fill("");
      assert.equal(await shownFullPath(page, "ultima-full"), null);
      assert.deepEqual(pageErrors, []);
      await page.close();
    });

    test("the settings dialog has no accessibility violations", async () => {
      const { page } = await pageWithConfiguration();
      await page.click("#settings-button");
      for (const question of await fullPathQuestions(page)) {
        await answerFullPath(page, question, `/home/spieler/Spiele/Varnholm/ein/recht/langer/Pfad/${question.Value}`);
      }
      await deliver(page, launcherText("MESSAGE", { message: "Konfigurationsdatei erfolgreich geladen" }));
      await page.addScriptTag({ content: axeSource });
      const results = await page.evaluate(() => window.axe.run("#settings-dialog"));
      const violations = results.violations.map(({ id, nodes }) => ({ id, targets: nodes.map((node) => node.target) }));
      assert.deepEqual(violations, []);
      // The check looked at the dialog's controls, not at an empty page.
      const checked = (ruleId) =>
        results.passes.find((rule) => rule.id === ruleId)?.nodes.flatMap((node) => node.target) ?? [];
      for (const id of ["classicuo-browse", "classicuo-open", "ultima-browse", "ultima-open", "settings-check-files", "settings-save"]) {
        assert.ok(checked("button-name").includes(`#${id}`), `button ${id} not checked`);
      }
      for (const id of ["classicuo-path", "ultima-path"]) {
        assert.ok(checked("label").includes(`#${id}`), `field ${id} not checked`);
      }
      await page.close();
    });

    test("keeps the last good configuration when a broken one arrives", async () => {
      const { page } = await pageWithConfiguration();
      await deliver(page, launcherText("CONFIGURATION", { message: "{kaputt" }));
      await deliver(page, launcherText("CONFIGURATION", { message: "[1, 2]" }));
      await page.click("#settings-button");
      assert.deepEqual(await fieldValues(page), received);
      await page.close();
    });
  });

  test("shows a run's data amounts, speed, time left and a large file's share", async () => {
    const { page, pageErrors } = await openPage();
    const amounts = () => page.locator("#progress-amounts").textContent();
    const largeFile = () => page.locator("#progress-large-file").textContent();
    const report = (fields) =>
      launcherText("DOWNLOADPROGRESS", {
        message: JSON.stringify({
          downloaded: 0, speed: 0, handled: 0, total: 0, remainingSeconds: -1, file: "", fileDownloaded: 0, fileSize: 0,
          ...fields,
        }),
      });

    await deliver(page, launcherText("FILECOUNT", { value: 300 }));
    assert.equal(await amounts(), "");

    await deliver(page, report({ downloaded: 412_000_000, speed: 38_000_000 }));
    assert.equal(await amounts(), "412 MB geladen · 38 MB/s");
    assert.equal(await largeFile(), "");

    await deliver(page, report({
      downloaded: 1_300_000_000, speed: 2_500_000, remainingSeconds: 754,
      file: "/spiel/Varnholm/client/art.uop", fileDownloaded: 150_000_000, fileSize: 600_000_000,
    }));
    assert.equal(await amounts(), "1,3 GB geladen · 2,5 MB/s · noch etwa 12 min 34 s");
    assert.equal(await largeFile(), "art.uop: 150 MB von 600 MB (25 %)");

    // The kind by its number, and a report the page cannot read, which changes nothing.
    await deliver(page, JSON.stringify({ MessageType: 14, Value: null, NextValue: null, Message: "kein JSON" }));
    assert.equal(await amounts(), "1,3 GB geladen · 2,5 MB/s · noch etwa 12 min 34 s");
    await deliver(page, report({ downloaded: 999, speed: 0, remainingSeconds: 4000 }));
    assert.equal(await amounts(), "999 B geladen · 0 B/s · noch etwa 1 h 06 min");

    // A new run starts without the amounts of the last one.
    await deliver(page, launcherText("FILECOUNT", { value: 2 }));
    assert.equal(await amounts(), "");
    assert.deepEqual(pageErrors, []);
  });

  test("buttons send their messages", async () => {
    const cases = [
      { id: "login-button", expected: { MessageType: "LOGIN", Value: null } },
      { id: "start-live", expected: { MessageType: "START", Value: 1 } },
      { id: "start-test", expected: { MessageType: "START", Value: 2 } },
      { id: "exit-button", expected: { MessageType: "EXIT", Value: null } },
    ];
    const { page } = await openPage();
    for (const { id, expected } of cases) {
      const before = (await sentMessages(page)).length;
      await page.click(`#${id}`);
      const sent = await sentMessages(page);
      assert.equal(sent.length, before + 1, id);
      assert.deepEqual(sent.at(-1), { ...expected, NextValue: null, Message: null }, id);
    }
    await page.close();
  });

  test("the controls that the window test clicks are where it clicks", async () => {
    assert.deepEqual(pageControls.window, { width: WIDTH, height: HEIGHT });
    const { page } = await openPage();
    const hit = (point) =>
      page.evaluate(([x, y]) => document.elementFromPoint(x, y)?.closest("button, input")?.id ?? null, point);
    const { "settings-button": settingsButton, ...inTheDialog } = pageControls.controls;
    assert.equal(await hit(settingsButton), "settings-button");
    // With the full paths shown, as they are once the launcher has answered.
    await deliver(
      page,
      launcherText("CONFIGURATION", {
        message: JSON.stringify({ ClassicUOLauncherPath: "./Varnholm", UltimaOnlinePath: "./Varnholm/client" }),
      }),
    );
    await page.click("#settings-button");
    for (const question of (await sentMessages(page)).filter((message) => message.MessageType === "FULLPATH")) {
      const fullPath = `/home/spieler/Spiele/Varnholm Launcher/${question.Message}`;
      await deliver(page, launcherText("FULLPATH", { value: question.Value, nextValue: question.NextValue, message: fullPath }));
    }
    for (const [id, point] of Object.entries(inTheDialog)) {
      // A few pixels beside the point still hit the control: the window's engine may lay out a little
      // differently.
      for (const [dx, dy] of [[0, 0], [-6, -6], [6, 6]]) {
        assert.equal(await hit([point[0] + dx, point[1] + dy]), id, `${id} at ${point} moved by ${dx}, ${dy}`);
      }
    }
    await page.close();
  });

  test("the exit button sits in the top-right corner", async () => {
    const { page } = await openPage();
    const box = await page.locator("#exit-button").boundingBox();
    assert.ok(Math.abs(box.x + box.width / 2 - (WIDTH - 24)) <= 2, `centre x ${box.x + box.width / 2}`);
    assert.ok(Math.abs(box.y + box.height / 2 - 24) <= 2, `centre y ${box.y + box.height / 2}`);
    await page.close();
  });

  test("dragging the title bar sends the pointer's movement as window moves", async () => {
    const { page } = await openPage();
    await page.mouse.move(420, 40);
    await page.mouse.down();
    await page.mouse.move(450, 55, { steps: 6 });
    await page.mouse.move(440, 75, { steps: 4 });
    await page.mouse.up();

    const moves = (await sentMessages(page)).filter((message) => message.MessageType === "MOVEWINDOW");
    assert.ok(moves.length > 0, "no MOVEWINDOW sent");
    for (const move of moves) {
      assert.ok(Number.isInteger(move.Value) && Number.isInteger(move.NextValue), JSON.stringify(move));
      assert.ok(move.Value !== 0 || move.NextValue !== 0, "a move of zero was sent");
    }
    const total = moves.reduce((sum, move) => ({ x: sum.x + move.Value, y: sum.y + move.NextValue }), { x: 0, y: 0 });
    assert.deepEqual(total, { x: 20, y: 35 });
    await page.close();
  });

  test("a press on a title bar button does not move the window", async () => {
    const { page } = await openPage();
    const box = await page.locator("#settings-button").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x - 60, box.y + 40, { steps: 5 });
    await page.mouse.up();
    const moves = (await sentMessages(page)).filter((message) => message.MessageType === "MOVEWINDOW");
    assert.deepEqual(moves, []);
    await page.close();
  });

  test("forum news run in a sandboxed frame where scripts cannot run", async () => {
    const { page, pageErrors } = await openPage();
    const attack = `
      <h1 id="titel">Update 1.2</h1>
      <p id="marker">unverändert</p>
      <p><a id="link" href="https://varnholm.example/forum">Zum Forum</a></p>
      <script>
        document.getElementById("marker").textContent = "verändert";
        try { parent.__newsScriptRan = true; } catch (e) {}
        try { parent.external.sendMessage('{"MessageType":"EXIT"}'); } catch (e) {}
        try { top.external.sendMessage('{"MessageType":"EXIT"}'); } catch (e) {}
        try { window.external.sendMessage('{"MessageType":"EXIT"}'); } catch (e) {}
      </script>
      <img src="data:," onerror="document.getElementById('marker').textContent = 'verändert'; parent.__newsScriptRan = true">`;
    await deliver(page, launcherText("FORUMMESSAGE", { message: attack }));

    const frameElement = page.locator("#news iframe");
    assert.equal(await frameElement.count(), 1);
    const sandbox = (await frameElement.getAttribute("sandbox")).split(/\s+/).filter(Boolean);
    assert.ok(!sandbox.includes("allow-scripts"), `sandbox ${sandbox}`);
    assert.ok(!sandbox.includes("allow-same-origin"), `sandbox ${sandbox}`);
    assert.match(await frameElement.getAttribute("srcdoc"), /<base target="_blank">/);

    const news = page.frameLocator("#news iframe");
    assert.equal(await news.locator("#titel").textContent(), "Update 1.2");
    await news.locator("img").evaluate((image) =>
      image.complete ? null : new Promise((resolve) => image.addEventListener("error", resolve, { once: true })),
    );
    assert.equal(await news.locator("#marker").textContent(), "unverändert");
    assert.equal(await page.evaluate(() => window.__newsScriptRan), undefined);
    assert.deepEqual(
      (await sentMessages(page)).map((message) => message.MessageType),
      ["READY"],
    );
    assert.equal(await page.locator("#news-placeholder").isVisible(), false);
    assert.deepEqual(pageErrors, []);

    // Newer news replace the older ones in the same frame.
    await deliver(page, launcherText("FORUMMESSAGE", { message: "<p id='neu'>Forum meldet keine Updates!</p>" }));
    assert.equal(await news.locator("#neu").textContent(), "Forum meldet keine Updates!");
    assert.equal(await page.locator("#news iframe").count(), 1);
    await page.close();
  });

  test("ignores malformed texts and handles later messages", async () => {
    const { page, pageErrors } = await openPage();
    const malformed = [
      "kein JSON",
      "{",
      "null",
      "42",
      "[]",
      '"MESSAGE"',
      '{"MessageType":"GIBTESNICHT","Message":"unbekannt"}',
      '{"MessageType":99,"Message":"unbekannt"}',
      '{"MessageType":{"x":1},"Message":"unbekannt"}',
      '{"MessageType":"FILECOUNT","Value":"viele"}',
      '{"MessageType":"CURRENTFILE","Value":null,"Message":42}',
      '{"MessageType":"FORUMMESSAGE","Message":{"html":"<p>x</p>"}}',
    ];
    for (const text of malformed) {
      await deliver(page, text);
    }
    await page.evaluate(() => window.__bridge.deliver({ MessageType: "MESSAGE", Message: "kein Text" }));
    await deliver(page, launcherText("MESSAGE", { message: "Danach" }));
    await deliver(page, JSON.stringify({ messagetype: "message", message: "klein geschrieben" }));

    assert.deepEqual(await statusTexts(page), ["Danach", "klein geschrieben"]);
    assert.deepEqual(pageErrors, []);
    await page.close();
  });

  // Everything fits the window and every panel holds its content without spilling over.
  async function assertFits(page) {
    const extent = await page.evaluate(() => ({
      width: document.scrollingElement.scrollWidth,
      height: document.scrollingElement.scrollHeight,
    }));
    assert.ok(extent.height <= HEIGHT, `page height ${extent.height}`);
    assert.ok(extent.width <= WIDTH, `page width ${extent.width}`);

    for (const selector of ["#title-bar", "#exit-button", "#settings-button", ".layout", ".panel"]) {
      for (const box of await page.locator(selector).evaluateAll((elements) =>
        elements.map((element) => element.getBoundingClientRect().toJSON()),
      )) {
        assert.ok(
          box.left >= 0 && box.top >= 0 && box.right <= WIDTH && box.bottom <= HEIGHT,
          `${selector} outside the window: ${JSON.stringify(box)}`,
        );
      }
    }
    const spilling = await page.$$eval(".panel", (panels) =>
      panels
        .filter((panel) => panel.scrollHeight > panel.clientHeight || panel.scrollWidth > panel.clientWidth)
        .map((panel) => panel.className),
    );
    assert.deepEqual(spilling, []);
  }

  test("fits 1024 x 800 without page scrollbars, before and after content arrives", async () => {
    const { page } = await openPage();
    await assertFits(page);
    await page.screenshot({ path: path.join(outputDir, "page-empty-1024x800.png") });

    await deliver(page, launcherText("VERSION", { message: "1.0.0.0" }));
    await deliver(
      page,
      launcherText("CONFIGURATION", {
        message: JSON.stringify({ ClassicUOLauncherPath: "./Varnholm", UltimaOnlinePath: "./Varnholm/client" }, null, 2),
      }),
    );
    const news = `<h1>Update 1.2 – Die Ernte des Herbstes</h1>
      <p>Seid gegrüßt, Abenteurer! Mit diesem Update halten die Herbstfeste Einzug in Varnholm.</p>
      <ul><li>Neue Quest in den Sümpfen von Mirelund</li><li>Überarbeitete Schmiedekunst</li>
      <li>Fehlerbehebungen am Hafen</li></ul>
      <p>Mehr dazu im <a href="https://varnholm.example/forum">Forum</a>.</p>`;
    await deliver(page, launcherText("FORUMMESSAGE", { message: news }));
    for (const line of [
      "Konfigurationsdatei erfolgreich geladen: /spiel/config.json",
      "Starte Login Flow",
      "Frage Daten bei der Cloud an",
      "Datei nicht vorhanden, lade herunter: /spiel/Varnholm/client/art.mul",
      "Datei heruntergeladen: /spiel/Varnholm/client/art.mul",
      "Hilfe findest du unter https://varnholm.example/hilfe",
    ]) {
      await deliver(page, launcherText("MESSAGE", { message: line }));
    }
    await deliver(page, launcherText("FILECOUNT", { value: 120 }));
    for (let index = 0; index < 48; index += 1) {
      const file = `/home/spieler/Spiele/Varnholm/client/Daten/Unterordner/sehr/tief/karte${index}.mul`;
      await deliver(page, launcherText("CURRENTFILE", { value: 1, message: file }));
    }
    await page.frameLocator("#news iframe").locator("h1").waitFor();

    await page.screenshot({ path: path.join(outputDir, "page-1024x800.png") });
    await assertFits(page);

    await page.click("#settings-button");
    const dialog = await page.locator("#settings-dialog").boundingBox();
    assert.ok(dialog.y >= 0 && dialog.y + dialog.height <= HEIGHT, `dialog ${JSON.stringify(dialog)}`);
    await page.screenshot({ path: path.join(outputDir, "page-settings-1024x800.png") });
    await page.close();
  });
});
