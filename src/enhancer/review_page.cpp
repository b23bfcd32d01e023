/*
 * Keeps the whole review page in one raw string constant and hands out a view of it. The page's
 * script takes the session id from the query string and loads the prompt from /api/session into
 * the editor. When that answer carries createdAt and timeoutMs, it ticks a countdown each second:
 * 150000 ms left shows Remaining: 2:30 in the warning style, and 60000 or less uses the danger
 * style. Re-enhance posts the trimmed text to /api/re-enhance and swaps in the answer. Send
 * Enhanced, Use Original and End Chat post to /api/submit with the actions send, use_original and
 * end_conversation, then close the window.
 */
#include "enhancer/review_page.h"

namespace korvo::enhancer {
namespace {

// Texts from the session and from the user only ever reach the document as
// text (textarea value, textContent); innerHTML is used for the fixed icons.
constexpr std::string_view kPage = R"KORVO_PAGE(<!DOCTYPE html>
<html lang="zh-CN">
<head>
<meta charset="UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Prompt Enhancer - Korvo Tool</title>
<style>
* { box-sizing: border-box; margin: 0; padding: 0; }
body {
  font-family: -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, "Helvetica Neue", Arial, "Noto Sans", sans-serif;
  background: #f5f5f5;
  color: #333;
  min-height: 100vh;
  padding: 20px;
  display: flex;
  align-items: center;
  justify-content: center;
}
.container {
  background: #fff;
  border-radius: 8px;
  box-shadow: 0 2px 10px rgba(0, 0, 0, 0.08);
  border: 1px solid #e0e0e0;
  width: 100%;
  max-width: 1000px;
  overflow: hidden;
}
.header {
  text-align: center;
  padding: 30px;
  border-bottom: 1px solid #e0e0e0;
}
.header h1 {
  font-size: 24px;
  font-weight: 600;
  color: #333;
  display: flex;
  align-items: center;
  justify-content: center;
  gap: 10px;
}
.header h1 svg { width: 26px; height: 26px; flex-shrink: 0; }
.header p { font-size: 14px; color: #666; margin-top: 8px; }
.countdown {
  display: inline-block;
  margin-top: 14px;
  padding: 8px 16px;
  border-radius: 6px;
  font-size: 13px;
  background: #f0f0f0;
  color: #555;
  font-variant-numeric: tabular-nums;
}
.countdown.warning { background: #fff3cd; color: #856404; }
.countdown.danger { background: #f8d7da; color: #721c24; animation: pulse 1s ease-in-out infinite; }
@keyframes pulse { 0%, 100% { opacity: 1; } 50% { opacity: 0.7; } }
.content { padding: 30px; }
.loading { display: none; text-align: center; padding: 60px 20px; color: #666; font-size: 14px; }
.loading.active { display: block; }
.loading .spinner { margin: 0 auto 16px; }
.spinner {
  width: 40px;
  height: 40px;
  border: 3px solid #e0e0e0;
  border-top-color: #333;
  border-radius: 50%;
  animation: spin 1s linear infinite;
}
.spinner.small {
  display: inline-block;
  width: 16px;
  height: 16px;
  border-width: 2px;
  border-color: rgba(0, 0, 0, 0.15);
  border-top-color: currentColor;
  vertical-align: middle;
}
@keyframes spin { to { transform: rotate(360deg); } }
#mainContent { display: none; }
.info-box {
  background: #f9f9f9;
  border-left: 4px solid #333;
  border-radius: 4px;
  padding: 14px 16px;
  margin-bottom: 24px;
  font-size: 14px;
  line-height: 1.6;
  color: #555;
}
.info-box strong { color: #333; }
.section-title {
  font-size: 13px;
  font-weight: 600;
  color: #333;
  text-transform: uppercase;
  letter-spacing: 0.5px;
  margin-bottom: 10px;
}
.editor-wrap { position: relative; margin-bottom: 20px; }
#promptText {
  display: block;
  width: 100%;
  min-height: 350px;
  padding: 16px;
  border: 2px solid #e0e0e0;
  border-radius: 8px;
  font-family: ui-monospace, SFMono-Regular, Menlo, Consolas, "Liberation Mono", "DejaVu Sans Mono", monospace;
  font-size: 14px;
  line-height: 1.6;
  color: #333;
  background: #fafafa;
  resize: vertical;
  transition: border-color 0.2s, background 0.2s;
}
#promptText:focus { outline: none; border-color: #333; background: #fff; }
.char-count {
  position: absolute;
  right: 12px;
  bottom: 10px;
  font-size: 12px;
  color: #666;
  background: rgba(255, 255, 255, 0.9);
  padding: 3px 10px;
  border-radius: 10px;
  pointer-events: none;
}
.buttons {
  display: flex;
  justify-content: flex-end;
  flex-wrap: wrap;
  gap: 12px;
}
.buttons button {
  display: inline-flex;
  align-items: center;
  justify-content: center;
  gap: 8px;
  padding: 12px 28px;
  border-radius: 8px;
  font-size: 15px;
  font-weight: 600;
  font-family: inherit;
  cursor: pointer;
  transition: background 0.2s, color 0.2s, border-color 0.2s;
}
.buttons button svg { width: 16px; height: 16px; flex-shrink: 0; }
.buttons button:disabled { cursor: not-allowed; }
.send-btn { background: #333; color: #fff; border: 2px solid #333; }
.send-btn:hover:not(:disabled) { background: #000; border-color: #000; }
.send-btn:disabled { background: #ccc; border-color: #ccc; }
.send-btn .spinner.small { border-color: rgba(255, 255, 255, 0.35); border-top-color: #fff; }
.cancel-btn { background: #fff; color: #666; border: 2px solid #e0e0e0; }
.cancel-btn:hover:not(:disabled) { border-color: #999; color: #333; }
.re-enhance-btn { background: #fff; color: #333; border: 2px solid #333; }
.re-enhance-btn:hover:not(:disabled) { background: #f5f5f5; }
.re-enhance-btn:disabled { background: #f5f5f5; color: #ccc; border-color: #ccc; }
.keyboard-hint { margin-top: 16px; text-align: right; font-size: 12px; color: #999; }
.keyboard-hint kbd {
  display: inline-block;
  padding: 1px 6px;
  font-family: inherit;
  font-size: 11px;
  color: #555;
  background: #f5f5f5;
  border: 1px solid #ccc;
  border-bottom-width: 2px;
  border-radius: 4px;
}
.status {
  display: none;
  margin-top: 20px;
  padding: 15px;
  border-radius: 8px;
  font-size: 14px;
  line-height: 1.5;
  white-space: pre-wrap;
  word-break: break-word;
}
.status.success, .status.error { display: block; animation: slideIn 0.3s ease-out; }
.status.success { background: #d4edda; color: #155724; border-left: 4px solid #28a745; }
.status.error { background: #f8d7da; color: #721c24; border-left: 4px solid #dc3545; }
@keyframes slideIn { from { opacity: 0; transform: translateY(-10px); } to { opacity: 1; transform: translateY(0); } }
@media (max-width: 768px) {
  body { padding: 10px; }
  .header, .content { padding: 20px; }
  .header h1 { font-size: 22px; }
  #promptText { min-height: 250px; font-size: 13px; }
  .buttons { flex-direction: column-reverse; }
  .buttons button { width: 100%; }
  .keyboard-hint { text-align: center; }
}
</style>
</head>
<body>
<div class="container">
  <div class="header">
    <h1><svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><polygon points="12 2 2 7 12 12 22 7 12 2"></polygon><polyline points="2 17 12 22 22 17"></polyline><polyline points="2 12 12 17 22 12"></polyline></svg>Prompt Enhancer</h1>
    <p>Review and refine your enhanced prompt</p>
    <div id="countdown" class="countdown">Loading...</div>
  </div>
  <div class="content">
    <div id="loading" class="loading">
      <div class="spinner"></div>
      <div>Loading your enhanced prompt...</div>
    </div>
    <div id="mainContent">
      <div class="info-box"><strong>Tip:</strong> AI has enhanced your prompt based on conversation history and code context. You can further edit it in the editor below, then click "Send Enhanced" to continue.</div>
      <div class="section-title">Enhanced Prompt</div>
      <div class="editor-wrap">
        <textarea id="promptText" placeholder="Your enhanced prompt will appear here..." spellcheck="false"></textarea>
        <div id="charCount" class="char-count">0 chars</div>
      </div>
      <div class="buttons">
        <button type="button" class="cancel-btn" id="endChatBtn"><svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><line x1="18" y1="6" x2="6" y2="18"></line><line x1="6" y1="6" x2="18" y2="18"></line></svg> End Chat</button>
        <button type="button" class="re-enhance-btn" id="reEnhanceBtn"><svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><polyline points="23 4 23 10 17 10"></polyline><path d="M20.49 15a9 9 0 1 1-2.12-9.36L23 10"></path></svg> Re-enhance</button>
        <button type="button" class="cancel-btn" id="useOriginalBtn"><svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><line x1="4" y1="6" x2="20" y2="6"></line><line x1="4" y1="12" x2="20" y2="12"></line><line x1="4" y1="18" x2="20" y2="18"></line></svg> Use Original</button>
        <button type="button" class="send-btn" id="sendBtn"><svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true"><line x1="22" y1="2" x2="11" y2="13"></line><polygon points="22 2 15 22 11 13 2 9 22 2"></polygon></svg> Send Enhanced</button>
      </div>
      <div class="keyboard-hint">Shortcuts: <kbd>Ctrl</kbd> + <kbd>Enter</kbd> Send | <kbd>Esc</kbd> End Chat</div>
      <div id="status" class="status" role="status"></div>
    </div>
  </div>
</div>
<script>
(function () {
  'use strict';

  var SPINNER = '<span class="spinner small"></span>';

  var sessionId = new URLSearchParams(window.location.search).get('session');
  var createdAt = null;
  var timeoutMs = null;
  var countdownTimer = null;

  var editor = document.getElementById('promptText');
  var charCount = document.getElementById('charCount');
  var countdown = document.getElementById('countdown');
  var loading = document.getElementById('loading');
  var mainContent = document.getElementById('mainContent');
  var statusLine = document.getElementById('status');
  var sendBtn = document.getElementById('sendBtn');
  var reEnhanceBtn = document.getElementById('reEnhanceBtn');

  // The fixed icons of the two buttons whose content changes while busy.
  var ICON_SEND = sendBtn.querySelector('svg').outerHTML;
  var ICON_RE_ENHANCE = reEnhanceBtn.querySelector('svg').outerHTML;

  function showStatus(message, kind) {
    statusLine.textContent = message;
    statusLine.className = 'status ' + kind;
  }

  function updateCharCount() {
    charCount.textContent = editor.value.length + ' chars';
  }

  // Shows a new text from its first line (the caret would otherwise go to
  // the end and scroll the start out of view).
  function setEditorText(text) {
    editor.value = text;
    editor.setSelectionRange(0, 0);
    editor.scrollTop = 0;
    updateCharCount();
  }

  function setButtonsDisabled(disabled) {
    sendBtn.disabled = disabled;
    reEnhanceBtn.disabled = disabled;
  }

  // Every answer is read as JSON; one with an error key is a failure.
  function request(url, body) {
    var options = body === undefined ? {} : {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(body)
    };
    return fetch(url, options).then(function (response) {
      return response.json();
    }).then(function (data) {
      if (data !== null && typeof data === 'object' && 'error' in data) {
        throw new Error(String(data.error));
      }
      return data;
    });
  }

  function submit(content, action) {
    return request('/api/submit', { sessionId: sessionId, content: content, action: action });
  }

  function closeSoon(ms) {
    setTimeout(function () { window.close(); }, ms);
  }

  function updateCountdown() {
    var remaining = timeoutMs - (Date.now() - createdAt);
    if (remaining <= 0) {
      countdown.textContent = 'Timed out';
      countdown.className = 'countdown danger';
      clearInterval(countdownTimer);
      countdownTimer = null;
      return;
    }
    var style = remaining <= 60000 ? ' danger' : remaining <= 180000 ? ' warning' : '';
    var seconds = Math.floor(remaining / 1000);
    var rest = seconds % 60;
    countdown.textContent = 'Remaining: ' + Math.floor(seconds / 60) + ':' + (rest < 10 ? '0' : '') + rest;
    countdown.className = 'countdown' + style;
  }

  function startCountdown() {
    if (countdownTimer !== null) clearInterval(countdownTimer);
    countdownTimer = setInterval(updateCountdown, 1000);
    updateCountdown();
  }

  function showMain() {
    loading.classList.remove('active');
    mainContent.style.display = 'block';
  }

  function load() {
    if (!sessionId) {
      showMain();
      showStatus('Error: No session ID provided', 'error');
      return;
    }
    loading.classList.add('active');
    request('/api/session?session=' + encodeURIComponent(sessionId)).then(function (data) {
      setEditorText(typeof data.enhancedPrompt === 'string' ? data.enhancedPrompt : '');
      showMain();
      editor.focus();
      editor.scrollTop = 0;
      if (data.createdAt && data.timeoutMs) {
        createdAt = data.createdAt;
        timeoutMs = data.timeoutMs;
        startCountdown();
      }
    }).catch(function (error) {
      showMain();
      showStatus('Load failed: ' + error.message, 'error');
    });
  }

  function reEnhance() {
    if (reEnhanceBtn.disabled) return;
    var text = editor.value.trim();
    if (!text) {
      showStatus('Please enter content before enhancing', 'error');
      return;
    }
    setButtonsDisabled(true);
    reEnhanceBtn.innerHTML = SPINNER + ' Enhancing...';
    request('/api/re-enhance', { sessionId: sessionId, currentPrompt: text }).then(function (data) {
      if (typeof data.enhancedPrompt !== 'string') throw new Error('no enhancedPrompt in the answer');
      setEditorText(data.enhancedPrompt);
      showStatus('Enhancement successful! You can continue editing or send.', 'success');
    }).catch(function (error) {
      showStatus('Enhancement failed: ' + error.message, 'error');
    }).then(function () {
      setButtonsDisabled(false);
      reEnhanceBtn.innerHTML = ICON_RE_ENHANCE + ' Re-enhance';
    });
  }

  function sendEnhanced() {
    if (sendBtn.disabled) return;
    var text = editor.value.trim();
    if (!text) {
      showStatus('Please enter content before sending', 'error');
      return;
    }
    setButtonsDisabled(true);
    sendBtn.innerHTML = SPINNER + ' Sending...';
    submit(text, 'send').then(function () {
      showStatus('Sent successfully! Window will close in 2 seconds...', 'success');
      closeSoon(2000);
    }).catch(function (error) {
      showStatus('Send failed: ' + error.message, 'error');
      setButtonsDisabled(false);
      sendBtn.innerHTML = ICON_SEND + ' Send';
    });
  }

  function useOriginal() {
    if (!window.confirm('Are you sure you want to use the original prompt?')) return;
    submit('', 'use_original').then(function () {
      showStatus('Will use original prompt...', 'success');
      closeSoon(1000);
    }).catch(function (error) {
      showStatus('Failed: ' + error.message, 'error');
    });
  }

  function endChat() {
    if (!window.confirm('Are you sure you want to end this conversation?')) return;
    submit('', 'end_conversation').then(function () {
      showStatus('Conversation ended', 'success');
      closeSoon(1000);
    }).catch(function (error) {
      showStatus('Failed: ' + error.message, 'error');
    });
  }

  editor.addEventListener('input', updateCharCount);
  sendBtn.addEventListener('click', sendEnhanced);
  reEnhanceBtn.addEventListener('click', reEnhance);
  document.getElementById('useOriginalBtn').addEventListener('click', useOriginal);
  document.getElementById('endChatBtn').addEventListener('click', endChat);
  document.addEventListener('keydown', function (event) {
    if (event.key === 'Enter' && (event.ctrlKey || event.metaKey)) {
      event.preventDefault();
      sendEnhanced();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      endChat();
    }
  });

  load();
})();
</script>
</body>
</html>
)KORVO_PAGE";

}  // namespace

// The view refers to a constant with static storage, so it stays valid for the whole run and
// callers may keep it. Nothing is copied until a caller builds a string from it, as the GET
// /enhance route does for each request. The KORVO_PAGE delimiter lets the page hold quotes and
// backslashes unescaped, so any edit to the page must never contain that delimiter followed by a
// closing quote.
std::string_view review_page_html() { return kPage; }

}  // namespace korvo::enhancer
