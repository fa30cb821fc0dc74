// The world's sign-in: an OpenID provider (the oidc-provider package) with the launcher's desktop client
// registered as a native public client, one demo account, and German login and confirmation pages served
// by the provider's interaction routes.
import crypto from 'node:crypto';
import Provider from 'oidc-provider';

import { readBody, sendText } from './http.mjs';

export const SCOPES = ['openid', 'profile', 'email'];

const CLAIMS = {
  openid: ['sub'],
  profile: ['preferred_username', 'name'],
  email: ['email', 'email_verified'],
};

function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (character) => `&#${character.charCodeAt(0)};`);
}

function page(title, body) {
  return `<!DOCTYPE html>
<html lang="de">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>${escapeHtml(title)} - Varnholm</title>
<style>
body{font-family:sans-serif;background:#1d1a16;color:#eee4d0;display:flex;justify-content:center;padding-top:4em}
main{background:#2b261f;padding:2em 2.5em;border-radius:6px;min-width:20em;box-shadow:0 2px 8px #0008}
h1{font-weight:normal;margin-top:0}
label{display:block;margin-top:1em}
input{width:100%;box-sizing:border-box;padding:.5em;margin-top:.3em}
button{margin-top:1.5em;padding:.6em 1.4em;cursor:pointer}
.hinweis{color:#b8ad97;font-size:.9em}
#fehler{color:#ff8a7a}
</style>
</head>
<body><main>
${body}
</main></body>
</html>
`;
}

function sendHtml(res, status, html) {
  const bytes = Buffer.from(html);
  res.writeHead(status, {
    'Content-Type': 'text/html; charset=utf-8',
    'Content-Length': bytes.length,
    'Cache-Control': 'no-store',
  });
  res.end(bytes);
}

function loginPage(uid, clientName, error) {
  const problem = error ? `<p id="fehler" role="alert">${escapeHtml(error)}</p>` : '';
  return page('Anmelden', `<h1>Bei Varnholm anmelden</h1>
<p class="hinweis">${escapeHtml(clientName)} möchte Sie anmelden.</p>
${problem}<form id="anmeldung" method="post" action="/interaction/${escapeHtml(uid)}/login" autocomplete="off">
<label for="username">Benutzername</label>
<input id="username" name="username" type="text" required autofocus>
<label for="password">Passwort</label>
<input id="password" name="password" type="password" required>
<button id="anmelden" type="submit">Anmelden</button>
</form>
<form id="abbruch" method="post" action="/interaction/${escapeHtml(uid)}/abort">
<button id="abbrechen" type="submit">Abbrechen</button>
</form>`);
}

function confirmPage(uid, clientName, userName) {
  return page('Bestätigen', `<h1>Anmeldung bestätigen</h1>
<p>Sie sind als <strong id="konto">${escapeHtml(userName)}</strong> angemeldet.</p>
<p class="hinweis">${escapeHtml(clientName)} möchte auf Ihr Konto zugreifen.</p>
<form id="bestaetigung" method="post" action="/interaction/${escapeHtml(uid)}/confirm">
<button id="fortfahren" type="submit">Fortfahren</button>
</form>
<form id="abbruch" method="post" action="/interaction/${escapeHtml(uid)}/abort">
<button id="abbrechen" type="submit">Abbrechen</button>
</form>`);
}

function newSigningKey() {
  const { privateKey } = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 });
  return { ...privateKey.export({ format: 'jwk' }), kid: crypto.randomUUID(), use: 'sig', alg: 'RS256' };
}

// Compares without telling through its timing how much of a secret matched.
function sameText(left, right) {
  const a = crypto.createHash('sha256').update(left).digest();
  const b = crypto.createHash('sha256').update(right).digest();
  return crypto.timingSafeEqual(a, b);
}

export class SignIn {
  // issuer: the provider's origin; account: { subject, username, password, name, email };
  // client: { id, name }; onError: called with a text for the operator (never with a secret); onSecrets
  // (optional): called, before the answer leaves, with the tokens, the code and the code verifier of each
  // successful token request.
  constructor({ issuer, account, client, onError, onSecrets }) {
    this.account = account;
    this.client = client;
    this.provider = new Provider(issuer, {
      clients: [{
        client_id: client.id,
        client_name: client.name,
        application_type: 'native',
        token_endpoint_auth_method: 'none',
        // Native clients may use this loopback address with any port.
        redirect_uris: ['http://127.0.0.1/oidc/callback'],
        grant_types: ['authorization_code'],
        response_types: ['code'],
      }],
      pkce: { methods: ['S256'], required: () => true },
      scopes: SCOPES,
      claims: CLAIMS,
      // The ID token carries the granted claims (preferred_username among them), as common providers do;
      // a launcher reads the player's name from it without asking the userinfo endpoint.
      conformIdTokenClaims: false,
      features: {
        devInteractions: { enabled: false },
        revocation: { enabled: true },
        userinfo: { enabled: true },
        rpInitiatedLogout: {
          enabled: true,
          logoutSource: async (ctx, form) => {
            ctx.body = page('Abmelden', `<h1>Abmelden</h1>${form}
<button id="abmelden" type="submit" form="op.logoutForm" name="logout" value="yes">Abmelden</button>`);
          },
          postLogoutSuccessSource: async (ctx) => {
            ctx.body = page('Abgemeldet', '<h1>Sie sind abgemeldet.</h1>');
          },
        },
      },
      findAccount: async (ctx, subject) => this.#findAccount(subject),
      jwks: { keys: [newSigningKey()] },
      cookies: { keys: [crypto.randomBytes(32).toString('base64url')] },
      interactions: { url: async (ctx, interaction) => `/interaction/${interaction.uid}` },
      ttl: {
        AccessToken: 3600,
        AuthorizationCode: 60,
        IdToken: 3600,
        Interaction: 3600,
        Session: 14 * 24 * 3600,
        Grant: 14 * 24 * 3600,
      },
      renderError: async (ctx, out) => {
        ctx.type = 'html';
        const details = Object.entries(out)
          .map(([key, value]) => `<p><strong>${escapeHtml(key)}</strong>: ${escapeHtml(value)}</p>`)
          .join('\n');
        ctx.body = page('Fehler', `<h1>Die Anmeldung ist fehlgeschlagen</h1>\n${details}`);
      },
    });
    this.provider.on('server_error', (ctx, error) => onError(`Anmeldedienst: interner Fehler: ${error.message}`));
    if (onSecrets) {
      this.provider.on('grant.success', (ctx) => {
        const { access_token: access, id_token: id, refresh_token: refresh } = ctx.body ?? {};
        const { code, code_verifier: verifier } = ctx.oidc?.params ?? {};
        onSecrets([access, id, refresh, code, verifier].filter((value) => typeof value === 'string' && value !== ''));
      });
    }
    this.handleProvider = this.provider.callback();
  }

  #findAccount(subject) {
    if (subject !== this.account.subject) {
      return undefined;
    }
    const account = this.account;
    return {
      accountId: subject,
      claims: async () => ({
        sub: subject,
        preferred_username: account.username,
        name: account.name,
        email: account.email,
        email_verified: true,
      }),
    };
  }

  // The account of a valid access token of this provider, or undefined: unknown, forged, expired and
  // revoked tokens are all refused.
  async accountOfAccessToken(value) {
    const token = await this.provider.AccessToken.find(value);
    if (!token || token.isExpired || !token.scopes.has('openid')) {
      return undefined;
    }
    const grant = await this.provider.Grant.find(token.grantId);
    if (!grant || grant.accountId !== token.accountId) {
      return undefined;
    }
    return token.accountId === this.account.subject ? this.account : undefined;
  }

  async handle(req, res) {
    const interaction = /^\/interaction\/([^/?]+)(?:\/(login|confirm|abort))?\/?(?:\?.*)?$/.exec(req.url ?? '');
    if (!interaction) {
      this.handleProvider(req, res);
      return;
    }
    try {
      await this.#handleInteraction(req, res, interaction[2]);
    } catch (error) {
      const expired = error?.name === 'SessionNotFound';
      sendText(res, expired ? 400 : 500, expired
        ? 'Die Anmeldung ist abgelaufen. Bitte im Launcher erneut starten.\n'
        : 'Interner Fehler der Anmeldung.\n');
      if (!expired) {
        this.provider.emit('server_error', {}, error);
      }
    }
  }

  async #handleInteraction(req, res, step) {
    const details = await this.provider.interactionDetails(req, res);
    const clientName = this.client.name;
    if (step === undefined) {
      if (req.method !== 'GET') {
        sendText(res, 405, 'Methode nicht erlaubt\n', { Allow: 'GET' });
        return;
      }
      if (details.prompt.name === 'login') {
        sendHtml(res, 200, loginPage(details.uid, clientName));
      } else {
        sendHtml(res, 200, confirmPage(details.uid, clientName, this.account.username));
      }
      return;
    }
    if (req.method !== 'POST') {
      sendText(res, 405, 'Methode nicht erlaubt\n', { Allow: 'POST' });
      return;
    }
    const form = new URLSearchParams((await readBody(req)).toString('utf8'));
    if (step === 'abort') {
      await this.provider.interactionFinished(req, res, {
        error: 'access_denied',
        error_description: 'Die Anmeldung wurde abgebrochen.',
      }, { mergeWithLastSubmission: false });
      return;
    }
    if (step === 'login') {
      if (details.prompt.name !== 'login') {
        sendText(res, 400, 'Diese Anmeldung erwartet keine Zugangsdaten.\n');
        return;
      }
      const username = form.get('username') ?? '';
      const password = form.get('password') ?? '';
      if (!sameText(username, this.account.username) || !sameText(password, this.account.password)) {
        sendHtml(res, 200, loginPage(details.uid, clientName, 'Benutzername oder Passwort ist falsch.'));
        return;
      }
      // The launcher is the world's own program: signing in grants it the requested scopes at once.
      const grantId = await this.#grantRequestedScopes(details, this.account.subject);
      await this.provider.interactionFinished(req, res, {
        login: { accountId: this.account.subject },
        consent: { grantId },
      }, { mergeWithLastSubmission: false });
      return;
    }
    if (details.prompt.name !== 'consent' || !details.session?.accountId) {
      sendText(res, 400, 'Diese Anmeldung erwartet keine Bestätigung.\n');
      return;
    }
    const grantId = await this.#grantRequestedScopes(details, details.session.accountId);
    await this.provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
  }

  async #grantRequestedScopes(details, accountId) {
    const existing = details.grantId ? await this.provider.Grant.find(details.grantId) : undefined;
    const grant = existing?.accountId === accountId
      ? existing
      : new this.provider.Grant({ accountId, clientId: details.params.client_id });
    const requested = String(details.params.scope ?? '').split(' ').filter((scope) => SCOPES.includes(scope));
    grant.addOIDCScope(requested.join(' '));
    return grant.save();
  }
}
