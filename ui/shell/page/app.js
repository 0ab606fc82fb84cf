// Placeholder page: lists the commands the shell registers, calls one through the bridge and
// shows every event the shell emits.
(function () {
  "use strict";
  const shell = window.vantrel;
  const status = document.getElementById("status");
  if (!shell) {
    status.textContent = "This page is not running inside the Vantrel window.";
    return;
  }
  const list = document.getElementById("commands");
  const select = document.getElementById("command");
  for (const c of shell.commands) {
    const li = document.createElement("li");
    li.textContent = c.name;
    li.className = c.mode;
    list.appendChild(li);
    const option = document.createElement("option");
    option.value = option.textContent = c.name;
    select.appendChild(option);
  }
  const events = document.getElementById("events");
  shell.listen("*", (name, payload) => {
    const li = document.createElement("li");
    li.textContent = name + " " + JSON.stringify(payload);
    events.appendChild(li);
  });
  const answer = document.getElementById("answer");
  document.getElementById("call").addEventListener("submit", async (event) => {
    event.preventDefault();
    let args;
    try {
      args = JSON.parse(document.getElementById("args").value || "{}");
    } catch (e) {
      answer.className = "failed";
      answer.textContent = "arguments are not JSON: " + e.message;
      return;
    }
    try {
      const value = await shell.invoke(select.value, args);
      answer.className = "";
      answer.textContent = JSON.stringify(value, null, 2);
    } catch (e) {
      answer.className = "failed";
      answer.textContent = String(e);
    }
  });
  status.textContent = shell.commands.length + " commands; " + shell.version;
  document.body.dataset.ready = "true";
})();
