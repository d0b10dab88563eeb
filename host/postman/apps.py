from django.apps import AppConfig


class PostmanConfig(AppConfig):
    name = "postman"
    default_auto_field = "django.db.models.AutoField"
