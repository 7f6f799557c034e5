// Loaded by the mail client as its configuration script (the first line of such a file is skipped).
//
// Drives the client through its own folder and message functions once its
// main window is up, and reports each step as one JSON line to the file
// named by LUMEND_TB_RESULT; the test reads the lines and checks each step
// on the server too. The steps named in LUMEND_TB_STEPS (comma-separated)
// run, in the order below. A step waits at most STEP_TIMEOUT; a failure is
// reported as {"step": ..., "error": ...} and ends the run. At the end, or
// after a failure, the client quits.

const Cc = Components.classes;
const Ci = Components.interfaces;
const STEP_TIMEOUT = 90000;
const observers = Cc["@mozilla.org/observer-service;1"].getService(Ci.nsIObserverService);
const startup = Cc["@mozilla.org/toolkit/app-startup;1"].getService(Ci.nsIAppStartup);

const environment = Cc["@mozilla.org/process/environment;1"].getService(Ci.nsIEnvironment);
const resultPath = environment.get("LUMEND_TB_RESULT");
const password = environment.get("LUMEND_TB_PASSWORD");
const wanted = environment.get("LUMEND_TB_STEPS").split(",");

function report(object) {
  const file = Cc["@mozilla.org/file/local;1"].createInstance(Ci.nsIFile);
  file.initWithPath(resultPath);
  const out = Cc["@mozilla.org/network/file-output-stream;1"].createInstance(
    Ci.nsIFileOutputStream);
  out.init(file, 0x02 | 0x08 | 0x10, 0o644, 0);  // write, create, append
  const text = Cc["@mozilla.org/intl/converter-output-stream;1"].createInstance(
    Ci.nsIConverterOutputStream);
  text.init(out, "UTF-8");
  text.writeString(JSON.stringify(object) + "\n");
  text.close();
}

let modules = null;
function load() {
  if (!modules) {
    modules = {
      ...ChromeUtils.importESModule("resource:///modules/MailServices.sys.mjs"),
      ...ChromeUtils.importESModule("resource:///modules/gloda/MimeMessage.sys.mjs"),
      ...ChromeUtils.importESModule("resource://gre/modules/Timer.sys.mjs"),
    };
  }
  return modules;
}

function within(what, promise) {
  return new Promise((resolve, reject) => {
    const timer = load().setTimeout(
      () => reject(new Error(`${what}: no answer within ${STEP_TIMEOUT} ms`)), STEP_TIMEOUT);
    promise.then(value => { load().clearTimeout(timer); resolve(value); },
                 error => { load().clearTimeout(timer); reject(error); });
  });
}

// Runs start(listener) and waits for the URL it starts to finish.
function urlDone(what, start) {
  return within(what, new Promise((resolve, reject) => {
    start({
      QueryInterface: ChromeUtils.generateQI(["nsIUrlListener"]),
      OnStartRunningUrl() {},
      OnStopRunningUrl(url, status) {
        if (Components.isSuccessCode(status)) resolve();
        else reject(new Error(`${what}: status 0x${(status >>> 0).toString(16)}`));
      },
    });
  }));
}

// A copy or move through the copy service, finished.
function copyDone(what, start) {
  return within(what, new Promise((resolve, reject) => {
    const stop = status => {
      if (Components.isSuccessCode(status)) resolve();
      else reject(new Error(`${what}: status 0x${(status >>> 0).toString(16)}`));
    };
    start({
      QueryInterface: ChromeUtils.generateQI(["nsIMsgCopyServiceListener"]),
      onStartCopy() {}, OnStartCopy() {},
      onProgress() {}, OnProgress() {},
      setMessageKey() {}, SetMessageKey() {},
      getMessageId() { return null; }, GetMessageId() { return null; },
      onStopCopy: stop, OnStopCopy: stop,
    });
  }));
}

// Waits for a folder notification of the given kind that accept takes.
function notified(what, flag, method, accept) {
  const { MailServices } = load();
  return within(what, new Promise(resolve => {
    const listener = {
      [method](item) {
        if (!accept(item)) return;
        MailServices.mfn.removeListener(listener);
        resolve(item);
      },
    };
    MailServices.mfn.addListener(listener, flag);
  }));
}

function subjectOf(hdr) {
  return hdr.mime2DecodedSubject || hdr.subject;
}

function findMessage(folder, subject) {
  for (const hdr of folder.messages) {
    if (subjectOf(hdr) == subject) return hdr;
  }
  throw new Error(`no message "${subject}" in ${folder.prettyName}`);
}

function compose(msgWindow, deliverMode, subject) {
  const { MailServices } = load();
  const account = MailServices.accounts.defaultAccount;
  const identity = account.defaultIdentity;
  const fields = Cc["@mozilla.org/messengercompose/composefields;1"].createInstance(
    Ci.nsIMsgCompFields);
  fields.from = identity.email;
  fields.to = identity.email;
  fields.subject = subject;
  fields.body = `${subject}: written by the test.\r\n`;
  const params = Cc["@mozilla.org/messengercompose/composeparams;1"].createInstance(
    Ci.nsIMsgComposeParams);
  params.composeFields = fields;
  params.identity = identity;
  params.format = Ci.nsIMsgCompFormat.PlainText;
  const msgCompose = MailServices.compose.initCompose(params);
  // Told once the message is sent or saved, with its copy filed.
  const finished = new Promise((resolve, reject) => {
    const done = result => {
      if (Components.isSuccessCode(result)) resolve();
      else reject(new Error(`${subject}: status 0x${(result >>> 0).toString(16)}`));
    };
    msgCompose.RegisterStateListener({
      QueryInterface: ChromeUtils.generateQI(["nsIMsgComposeStateListener"]),
      NotifyComposeFieldsReady() {}, notifyComposeFieldsReady() {},
      NotifyComposeBodyReady() {}, notifyComposeBodyReady() {},
      SaveInFolderDone() {}, saveInFolderDone() {},
      ComposeProcessDone: done, composeProcessDone: done,
    });
  });
  const started = msgCompose.sendMsg(deliverMode, identity, account.key, null, null);
  return within(subject, Promise.all([finished, Promise.resolve(started)]));
}

const steps = {
  async folders(ctx) {
    const { MailServices } = load();
    await urlDone("discover folders",
                  l => MailServices.imap.discoverAllFolders(ctx.root, l, ctx.msgWindow));
    return { names: ctx.root.descendants.map(f => f.name) };
  },

  async headers(ctx) {
    await urlDone("update INBOX", l => ctx.inbox.updateFolderWithListener(ctx.msgWindow, l));
    return { total: ctx.inbox.getTotalMessages(false) };
  },

  async attachment(ctx) {
    const { MsgHdrToMimeMessage } = load();
    const hdr = findMessage(ctx.inbox, ctx.attachmentSubject);
    const message = await within("open message", new Promise(resolve =>
      MsgHdrToMimeMessage(hdr, null, (_, mime) => resolve(mime), true, { examineEncryptedParts: false })));
    if (!message) throw new Error("the message did not open");
    return {
      subject: subjectOf(hdr),
      attachments: message.allAttachments.map(a => ({ name: a.name, type: a.contentType })),
      body: message.coerceBodyToPlaintext().slice(0, 200),
    };
  },

  async download(ctx) {
    const offline = () => {
      let count = 0;
      for (const hdr of ctx.inbox.messages) {
        if (hdr.flags & Ci.nsMsgMessageFlags.Offline) count++;
      }
      return count;
    };
    const total = () => ctx.inbox.getTotalMessages(false);
    // Waits until test() holds, checking every 200 ms; false after limit ms.
    const until = (test, limit) => new Promise(resolve => {
      let waited = 0;
      const poll = () => {
        if (test()) resolve(true);
        else if ((waited += 200) > limit) resolve(false);
        else load().setTimeout(poll, 200);
      };
      poll();
    });
    // A request that finds the folder still busy with the message opened
    // just before is turned down without an error and fetches nothing: ask
    // again until copies start to come. The download then goes on in the
    // background after the first batch; the messages are counted until all
    // are kept for offline use.
    await within("offline copies", (async () => {
      for (;;) {
        const before = offline();
        await urlDone("download INBOX", l => ctx.inbox.downloadAllForOffline(l, ctx.msgWindow));
        if (await until(() => offline() > before || offline() >= total(), 10000)) break;
      }
      await until(() => offline() >= total(), STEP_TIMEOUT);
    })());
    return { offline: offline() };
  },

  async trash(ctx) {
    const { MailServices } = load();
    const trash = ctx.root.getFolderWithFlags(Ci.nsMsgFolderFlags.Trash);
    const hdr = findMessage(ctx.inbox, ctx.trashSubject);
    await copyDone("move to Trash", l => MailServices.copy.copyMessages(
      ctx.inbox, [hdr], trash, true, l, ctx.msgWindow, false));
    return { moved: ctx.trashSubject };
  },

  async newFolder(ctx) {
    const { MailServices } = load();
    const added = notified("create folder", Ci.nsIMsgFolderNotificationService.folderAdded,
                           "folderAdded", f => f.name == "Projects");
    ctx.root.createSubfolder("Projects", ctx.msgWindow);
    const folder = await added;
    const hdr = findMessage(ctx.inbox, ctx.projectSubject);
    await copyDone("move to Projects", l => MailServices.copy.copyMessages(
      ctx.inbox, [hdr], folder, true, l, ctx.msgWindow, false));
    return { folder: folder.name, moved: ctx.projectSubject };
  },

  async draft(ctx) {
    await compose(ctx.msgWindow, Ci.nsIMsgSend.nsMsgSaveAsDraft, "Draft from the client");
    return { saved: "Draft from the client" };
  },

  async send(ctx) {
    await compose(ctx.msgWindow, Ci.nsIMsgSend.nsMsgDeliverNow, "Sent from the client");
    return { sent: "Sent from the client" };
  },

  async idle(ctx) {
    const arrived = notified("new mail while idle", Ci.nsIMsgFolderNotificationService.msgAdded,
                             "msgAdded", hdr => hdr.folder == ctx.inbox &&
                               subjectOf(hdr) == ctx.idleSubject);
    report({ step: "idle-ready" });
    const hdr = await arrived;
    return { arrived: subjectOf(hdr) };
  },
};

async function run(win) {
  let current = "start";
  try {
    const { MailServices } = load();
    const server = MailServices.accounts.defaultAccount.incomingServer;
    const ctx = {
      msgWindow: win.msgWindow ||
        Cc["@mozilla.org/messenger/msgwindow;1"].createInstance(Ci.nsIMsgWindow),
      root: server.rootFolder,
      // Known once the folders are listed.
      get inbox() {
        const inbox = this.root.getFolderWithFlags(Ci.nsMsgFolderFlags.Inbox);
        if (!inbox) throw new Error("no Inbox among the folders");
        return inbox.QueryInterface(Ci.nsIMsgImapMailFolder);
      },
      attachmentSubject: environment.get("LUMEND_TB_ATTACHMENT"),
      trashSubject: environment.get("LUMEND_TB_TRASH"),
      projectSubject: environment.get("LUMEND_TB_PROJECT"),
      idleSubject: environment.get("LUMEND_TB_IDLE"),
    };
    for (const name of Object.keys(steps)) {
      if (!wanted.includes(name)) continue;
      current = name;
      const result = await steps[name](ctx);
      report({ step: name, ...result });
    }
    report({ step: "done" });
  } catch (e) {
    report({ step: current, error: String(e), stack: String(e.stack || "") });
  }
  startup.quit(Ci.nsIAppStartup.eForceQuit);
}

// The password lives in memory only, set before the first connection.
observers.addObserver({
  observe() {
    try {
      const { MailServices } = load();
      MailServices.accounts.defaultAccount.incomingServer.password = password;
      for (const smtp of MailServices.outgoingServer ? MailServices.outgoingServer.servers
                                                      : MailServices.smtp.servers) {
        smtp.password = password;
      }
    } catch (e) {
      report({ step: "start", error: String(e), stack: String(e.stack || "") });
      startup.quit(Ci.nsIAppStartup.eForceQuit);
    }
  },
}, "final-ui-startup");

observers.addObserver({
  observe(win) {
    run(win);
  },
}, "mail-startup-done");
